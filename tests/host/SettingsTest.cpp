// The settings file: what it refuses (with the line and the reason), that it reads back what it
// writes, where it lives, and the options that win over it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ScratchFolder.h"
#include "host/CommandLine.h"
#include "host/Settings.h"

namespace {

using tavik::host::ForwarderSettings;
using tavik::host::ParseSettings;
using Scratch = tavik::test::ScratchFolder;

struct ParseCase {
    const char* name;
    std::string text;
    int line;            // of the error; -1: accepted
    const char* message; // in the error
    int rotation = 0;    // when accepted
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsFiles : public testing::TestWithParam<ParseCase> {};

TEST_P(SettingsFiles, AreReadOrRefusedWithTheLineAndTheReason) {
    const ParseCase& c = GetParam();
    int line = -1;
    std::string error;
    const std::optional<ForwarderSettings> parsed = ParseSettings(c.text, line, error);
    if (c.line < 0) {
        ASSERT_TRUE(parsed) << line << ": " << error;
        EXPECT_EQ(parsed->orientation.rotation, c.rotation);
        return;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(line, c.line) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsFiles,
    testing::Values(
        ParseCase{"Empty", "", -1, ""},
        ParseCase{"CommentsSpacesCrLfAndAByteOrderMark",
                  "\xEF\xBB\xBF# mine\r\n; also a comment\r\n\r\n  [ screen ]\r\n\trotate\t=  90  "
                  "# portrait\r\nflip=x\r\n",
                  -1, "", 90},
        ParseCase{"UnknownSection", "[screen]\nrotate = 0\n[display]\n", 3,
                  "unknown section [display]; the sections are [screen], [calibration], "
                  "[smoothing], [contacts]"},
        ParseCase{"UnknownKey", "[screen]\nrotation = 90\n", 2,
                  "unknown key 'rotation' in [screen]"},
        ParseCase{"KeyBeforeAnySection", "rotate = 90\n", 1,
                  "'rotate' belongs in [screen], and comes before any section"},
        ParseCase{"KeyInTheWrongSection", "[smoothing]\nrotate = 90\n", 2,
                  "'rotate' belongs in [screen], not in [smoothing]"},
        ParseCase{"SetTwice", "[screen]\nrotate = 90\n\nrotate = 180\n", 4,
                  "'rotate' is set twice (first on line 2)"},
        ParseCase{"MonitorAndRect", "[screen]\nrect = 0,0,10,10\nmonitor = 2\n", 3,
                  "monitor and rect exclude each other (rect is on line 2)"},
        ParseCase{"NoEquals", "[screen]\nrotate 90\n", 2, "expected KEY = VALUE, got 'rotate 90'"},
        ParseCase{"UnclosedSection", "[screen\n", 1, "a section line is [NAME]"},
        ParseCase{"BadRotation", "[screen]\nrotate = 45\n", 2,
                  "rotate: the rotation is 0, 90, 180 or 270 degrees clockwise, got '45'"},
        ParseCase{"BadFlip", "[screen]\nflip = both\n", 2, "flip: the mirror axis is x, y or none"},
        ParseCase{"BadYesNo", "[smoothing]\nsmooth = maybe\n", 2, "smooth: yes or no, got 'maybe'"},
        ParseCase{"MonitorZero", "[screen]\nmonitor = 0\n", 2, "a monitor number from 1 to 64"},
        ParseCase{"MonitorNotWhole", "[screen]\nmonitor = 1.5\n", 2, "a monitor number"},
        ParseCase{"BadRect", "[screen]\nrect = 0,0,0,10\n", 2, "rect: width and height"},
        ParseCase{"ReleaseTooShort", "[contacts]\nrelease-after = 5\n", 2,
                  "release-after: a number from 10 to 60000, got '5'"},
        ParseCase{"NumberWithUnits", "[contacts]\nrelease-after = 100ms\n", 2, "got '100ms'"},
        ParseCase{"NotANumber", "[smoothing]\nbeta = nan\n", 2, "beta: a number from 0 to 10000"},
        ParseCase{"RowOfTwo", "[calibration]\nx = 1, 0\ny = 0, 1, 0\n", 2, "x: three numbers"},
        ParseCase{"RowOfFour", "[calibration]\nx = 1, 0, 0, 0\ny = 0, 1, 0\n", 2,
                  "x: three numbers"},
        ParseCase{"CoefficientTooLarge", "[calibration]\nx = 11, 0, 0\ny = 0, 1, 0\n", 2,
                  "x: three numbers A, B, C from -10 to 10"},
        ParseCase{"HalfACalibration", "[calibration]\nresidual-px = 2\nx = 1, 0, 0\n", 2,
                  "a calibration needs both x and y"},
        ParseCase{"NulByte", std::string("[screen]\nrotate = 9\0\n", 21), 2,
                  "not a text file: a NUL byte at column 11"},
        ParseCase{"NotUtf8", "[screen]\n\xC3\x28 = 1\n", 2,
                  "not a text file: a byte that is not UTF-8 at column 1"},
        ParseCase{"EscapeSequence", "[screen]\nrotate = \x1b[2J\n", 2,
                  "not a text file: the control character 27 at column 10"},
        ParseCase{"TooLarge", std::string(70000, '#'), 0, "longer than 64 KiB"}),
    [](const testing::TestParamInfo<ParseCase>& param) { return std::string(param.param.name); });

ForwarderSettings Chosen() {
    ForwarderSettings s;
    s.rect = tavik::host::TargetRect{-1920, -120, 1920, 1200};
    s.orientation = {270, tavik::host::Flip::Y, true};
    tavik::host::SavedCalibration calibration;
    calibration.map.x = {0.1 + 0.2, -1.0 / 3.0, 0.015625};
    calibration.map.y = {1e-17, 1.0298, -0.0049999999999999992};
    calibration.residualPx = 1.75;
    s.calibration = calibration;
    s.smoothing = {true, 0.7, 123.456};
    s.releaseAfterMs = 250;
    return s;
}

TEST(Settings, ReadBackWhatTheyWrite) {
    ForwarderSettings monitor;
    monitor.monitor = 3;
    for (const ForwarderSettings& s : {ForwarderSettings(), Chosen(), monitor}) {
        const std::string text = tavik::host::FormatSettings(s);
        int line = 0;
        std::string error;
        const std::optional<ForwarderSettings> back = ParseSettings(text, line, error);
        ASSERT_TRUE(back) << line << ": " << error << "\n" << text;
        EXPECT_TRUE(*back == s) << text;
    }
    // The defaults: the primary monitor, as mounted, no calibration, no smoothing, and the
    // forwarder's own release delay.
    const std::string defaults = tavik::host::FormatSettings(ForwarderSettings());
    EXPECT_NE(defaults.find("# monitor = (not set)"), std::string::npos) << defaults;
    EXPECT_NE(defaults.find("smooth = no"), std::string::npos) << defaults;
    EXPECT_NE(defaults.find("release-after = 100\n"), std::string::npos) << defaults;
}

TEST(Settings, LoadAndSaveAFileWithOneLineForEveryFault) {
    Scratch scratch;
    ForwarderSettings settings = Chosen();
    std::string error;
    // A missing per-user file is no fault: the defaults. A missing --config file is one.
    EXPECT_TRUE(LoadSettings(scratch.Path("none.ini"), false, settings, error)) << error;
    EXPECT_TRUE(settings == ForwarderSettings());
    EXPECT_FALSE(LoadSettings(scratch.Path("none.ini"), true, settings, error));
    EXPECT_EQ(error, scratch.Path("none.ini") + ": cannot open: No such file or directory");
    EXPECT_FALSE(LoadSettings(scratch.Path(""), false, settings, error));
    EXPECT_NE(error.find(": not a regular file"), std::string::npos) << error;
    const std::string bad = scratch.Write("bad.ini", "[screen]\n\nrotate = 91\n");
    EXPECT_FALSE(LoadSettings(bad, true, settings, error));
    EXPECT_EQ(error, bad + ":3: rotate: the rotation is 0, 90, 180 or 270 degrees clockwise, got "
                           "'91'");

    // Saved into a folder not there yet, beside and renamed; read back the same.
    const std::string path = scratch.Path("config/tavik/tavik_forward.ini");
    ASSERT_TRUE(SaveSettings(path, Chosen(), error)) << error;
    ASSERT_TRUE(LoadSettings(path, true, settings, error)) << error;
    EXPECT_TRUE(settings == Chosen());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.Path("config/tavik")), {}),
              1);
    ASSERT_EQ(mkfifo(scratch.Path("fifo.ini").c_str(), 0644), 0);
    EXPECT_FALSE(SaveSettings(scratch.Path("fifo.ini"), Chosen(), error));
    EXPECT_NE(error.find("it is a FIFO"), std::string::npos) << error;
}

TEST(Settings, LiveWhereEachSystemKeepsAUsersSettings) {
    using tavik::host::SettingsPlatform;
    struct PlaceCase {
        SettingsPlatform platform;
        std::map<std::string, std::string> environment;
        std::string path;
    };
    const PlaceCase cases[] = {
        {SettingsPlatform::Windows,
         {{"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"}, {"USERPROFILE", "C:\\Users\\ann"}},
         "C:\\Users\\ann\\AppData\\Local\\tavik\\tavik_forward.ini"},
        {SettingsPlatform::Windows,
         {{"USERPROFILE", "C:\\Users\\ann"}},
         "C:\\Users\\ann\\AppData\\Local\\tavik\\tavik_forward.ini"},
        {SettingsPlatform::Windows, {}, ""},
        {SettingsPlatform::Posix,
         {{"XDG_CONFIG_HOME", "/home/ann/cfg"}, {"HOME", "/home/ann"}},
         "/home/ann/cfg/tavik/tavik_forward.ini"},
        {SettingsPlatform::Posix,
         {{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", "/home/ann"}},
         "/home/ann/.config/tavik/tavik_forward.ini"},
        {SettingsPlatform::Posix,
         {{"HOME", "/home/ann"}},
         "/home/ann/.config/tavik/tavik_forward.ini"},
        {SettingsPlatform::Posix, {{"XDG_CONFIG_HOME", ""}}, ""},
    };
    for (const PlaceCase& c : cases) {
        const auto environment = [&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(SettingsPathFor(c.platform, environment), c.path);
    }
}

struct Resolved {
    bool parsed = false;
    bool resolved = false;
    ForwarderSettings settings;
    std::string error;
};

// The command line as round two's forwarder will take it: every option of the settings taken,
// then the file read and the options applied over it.
Resolved Resolve(const std::string& line, const std::string& home) {
    std::istringstream words(line);
    std::vector<std::string> arguments;
    for (std::string word; words >> word;)
        arguments.push_back(word);
    tavik::host::ArgumentReader args(arguments);
    tavik::host::SettingsChoice choice;
    Resolved r;
    while (args.Next()) {
        const tavik::host::OptionTaken taken = TakeSettingsOption(args, choice, r.error);
        if (taken != tavik::host::OptionTaken::Yes) {
            if (taken == tavik::host::OptionTaken::No)
                r.error = "not a settings option: " + args.Current();
            return r;
        }
    }
    r.parsed = true;
    std::string path;
    r.resolved = ResolveSettings(
        choice,
        [&](const char* name) { return std::string(name) == "HOME" ? home.c_str() : nullptr; },
        r.settings, path, r.error);
    return r;
}

TEST(Settings, OptionsOnTheCommandLineWinOverTheFile) {
    Scratch scratch;
    const std::string home = scratch.Path("home");
    ForwarderSettings saved;
    saved.rect = tavik::host::TargetRect{0, 0, 800, 600};
    saved.orientation.rotation = 90;
    std::string error;
    ASSERT_TRUE(SaveSettings(home + "/.config/tavik/tavik_forward.ini", saved, error)) << error;

    Resolved r = Resolve("", home);
    ASSERT_TRUE(r.resolved) << r.error;
    EXPECT_TRUE(r.settings == saved);

    r = Resolve("--monitor 2 --rotate=180 --smooth --release-after 400 --swap-axes", home);
    ASSERT_TRUE(r.resolved) << r.error;
    EXPECT_EQ(r.settings.monitor, 2);
    EXPECT_FALSE(r.settings.rect) << "the monitor chosen replaces the file's rectangle";
    EXPECT_EQ(r.settings.orientation.rotation, 180);
    EXPECT_TRUE(r.settings.orientation.swapAxes);
    EXPECT_TRUE(r.settings.smoothing.enabled);
    EXPECT_EQ(r.settings.releaseAfterMs, 400);

    const std::string other = scratch.Write("other.ini", "[screen]\nflip = y\n");
    r = Resolve("--config " + other, home);
    ASSERT_TRUE(r.resolved) << r.error;
    EXPECT_EQ(r.settings.orientation.flip, tavik::host::Flip::Y);
    EXPECT_EQ(r.settings.orientation.rotation, 0) << "only the file given is read";

    const struct {
        const char* line;
        const char* error;
    } refused[] = {
        {"--rotate 45", "--rotate: the rotation is 0, 90, 180 or 270"},
        {"--rotate 90 --rotate 90", "--rotate is given more than once"},
        {"--smooth=no", "--smooth takes no value"},
        {"--release-after", "--release-after needs a value"},
        {"--config", "--config needs a value"},
        {"--beta 3", "not a settings option: --beta"},
    };
    for (const auto& c : refused) {
        r = Resolve(c.line, home);
        EXPECT_FALSE(r.parsed) << c.line;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.line << ": " << r.error;
    }
    r = Resolve("--config " + scratch.Path("missing.ini"), home);
    EXPECT_TRUE(r.parsed);
    EXPECT_FALSE(r.resolved);
    EXPECT_NE(r.error.find("missing.ini: cannot open"), std::string::npos) << r.error;
}

} // namespace
