// Output files harm nothing: what may be at the target's place, what a run that fails leaves
// behind, and the demo's outputs after a failed run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <tavik_win32/sim/Machine.h>

#include "ScratchFolder.h"
#include "demo/Demo.h"
#include "demo/SimulatedSystem.h"
#include "host/OutputFile.h"

namespace {

namespace fs = std::filesystem;
using tavik::host::OutputFile;
using Scratch = tavik::test::ScratchFolder;

// A file that can't be opened also reads as an empty string, so a caller that must tell missing
// from empty has to check for existence itself.
std::string Contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Counts the folder's direct children only, hidden ones included, so a temporary file left beside
// the target raises the count by one whatever its name.
size_t Entries(const std::string& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
}

// Something at the target's place, as the row makes it; returns the path to write to.
using Make = std::function<std::string(const Scratch&)>;

// One row of the table: how to set the target up and what opening it should give. Both
// parameterized tests below read the same rows, so a change to a row affects the two of them.
struct TargetCase {
    const char* name;
    Make make;
    // Compared with the text that follows "cannot write <path>: " in the error. Some rows hold a
    // phrase such as "it is a FIFO", others the system's own error text, such as "Not a
    // directory".
    const char* refusal; // empty: the target may be written
    // For a target that takes privilege to create.
    bool onlyAsRoot = false;
    // For a refusal that rests on permission bits, which root bypasses.
    bool notAsRoot = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TargetCase; failures then show the row's name instead of raw bytes.
void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

// Names a path and creates nothing, so lstat fails and `existed` is false in the tests.
const Make absent = [](const Scratch& s) { return s.Path("out.txt"); };
const Make regular = [](const Scratch& s) { return s.Write("out.txt", "old"); };

class OutputTargets : public testing::TestWithParam<TargetCase> {};

TEST_P(OutputTargets, AreRefusedBeforeTheRunOrWrittenOnlyOnSuccess) {
    const TargetCase& c = GetParam();
    if (c.onlyAsRoot && geteuid() != 0)
        GTEST_SKIP() << "needs root";
    if (c.notAsRoot && geteuid() == 0)
        GTEST_SKIP() << "root may write anywhere";
    Scratch scratch;
    const std::string path = c.make(scratch);
    struct stat before {};
    // lstat looks at the link itself, so a dangling link counts as existing and the inode compared
    // later is the link's, not that of the file it points to.
    const bool existed = lstat(path.c_str(), &before) == 0;
    // Only a regular file is read: opening a FIFO here would block until a writer came. The check
    // on `existed` comes first because `before` is still zeroed when lstat failed.
    const std::string oldContents = existed && S_ISREG(before.st_mode) ? Contents(path) : "";
    // Taken after the row has made its target, so whatever it created is already in the count.
    const size_t entries = Entries(scratch.Path(""));

    std::string error;
    {
        // The inner block matters: the object is destroyed at its end without a Commit, and the
        // checks after it look at what that destruction left in the folder.
        OutputFile run;
        const bool opened = run.Open(path, error);
        ASSERT_EQ(opened, std::string(c.refusal).empty()) << error;
        if (!opened) {
            EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
            EXPECT_NE(error.find("cannot write " + path + ": " + c.refusal), std::string::npos)
                << error;
        } else {
            ASSERT_TRUE(run.Write("half of it", error)) << error;
        }
        // The run fails here: nothing is committed.
    }
    struct stat after {};
    // A target that was absent must still be absent after the failed run, not only an existing one
    // unchanged.
    ASSERT_EQ(lstat(path.c_str(), &after) == 0, existed);
    if (existed) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not a new one";
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(Contents(path), oldContents);
        }
    }
    EXPECT_EQ(Entries(scratch.Path("")), entries) << "no temporary file left beside it";

    if (!std::string(c.refusal).empty())
        return;
    // A run that succeeds replaces it in one step.
    OutputFile run;
    // Opens the same path again after the abandoned run, so this also shows that the failed
    // attempt doesn't stop a later one.
    ASSERT_TRUE(run.Open(path, error)) << error;
    ASSERT_TRUE(run.Write("new ", error)) << error;
    // The text given to Commit goes after what was written before: "new " and "text" make "new
    // text".
    ASSERT_TRUE(run.Commit("text", error)) << error;
    EXPECT_EQ(Contents(path), "new text");
    // For the absent row the count goes from 0 to 1; for the regular row it stays at 1, as the old
    // file is replaced.
    EXPECT_EQ(Entries(scratch.Path("")), existed ? entries : entries + 1);
}

// A file written in place (a recording) may only be new, or a regular file the user lets it
// replace; everything else is refused as above, before anything is written.
TEST_P(OutputTargets, AreRefusedInPlaceUnlessNewOrAllowedToBeReplaced) {
    const TargetCase& c = GetParam();
    if (c.onlyAsRoot && geteuid() != 0)
        GTEST_SKIP() << "needs root";
    if (c.notAsRoot && geteuid() == 0)
        GTEST_SKIP() << "root may write anywhere";
    Scratch scratch;
    const std::string path = c.make(scratch);
    struct stat before {};
    const bool existed = lstat(path.c_str(), &before) == 0;
    const std::string oldContents = existed && S_ISREG(before.st_mode) ? Contents(path) : "";
    // Both rounds use the same path and the one `before` taken above, so a round that writes must
    // put the starting state back at its end.
    for (const bool replace : {false, true}) {
        OutputFile file;
        std::string error;
        // A regular file that the row lets be written. The read-only row is regular too but has a
        // refusal, so it isn't `ours` and must give its own message even with `replace` set.
        const bool ours = existed && S_ISREG(before.st_mode) && std::string(c.refusal).empty();
        // Absent is allowed in both rounds; Regular is refused with "it exists" when `replace` is
        // false and allowed when it is true; a row with a refusal is refused in both.
        const bool allowed = std::string(c.refusal).empty() && (!ours || replace);
        ASSERT_EQ(file.OpenInPlace(path, replace, error), allowed) << replace << ": " << error;
        if (!allowed) {
            EXPECT_NE(error.find("cannot write " + path + ": " +
                                 (ours ? std::string("it exists") : std::string(c.refusal))),
                      std::string::npos)
                << error;
            if (ours) {
                EXPECT_EQ(Contents(path), oldContents);
            }
            continue;
        }
        ASSERT_TRUE(file.Write("streamed", error) && file.Flush(error)) << error;
        EXPECT_EQ(Contents(path), "streamed") << "on the disk as it goes";
        ASSERT_TRUE(file.Commit(error)) << error;
        if (ours) {
            struct stat after {};
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            // Writing in place keeps the inode.
            EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, emptied and written";
        }
        // Restores the start for the next round: the absent row is left with nothing there, and an
        // existing file gets its old contents back. Without the removal, the absent row's second
        // round would find the file written in the first.
        fs::remove(path);
        if (existed)
            scratch.Write(fs::path(path).filename().string(), oldContents);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OutputTargets,
    testing::Values(
        TargetCase{"Absent", absent, ""}, TargetCase{"Regular", regular, ""},
        TargetCase{"SymbolicLink",
                   [](const Scratch& s) {
                       const std::string precious = s.Write("precious.txt", "keep me");
                       EXPECT_EQ(symlink(precious.c_str(), s.Path("out.txt").c_str()), 0);
                       return s.Path("out.txt");
                   },
                   "it is a symbolic link"},
        TargetCase{"DanglingLink",
                   [](const Scratch& s) {
                       // The link's target doesn't exist, so a check that followed links would
                       // take this path for a free one.
                       EXPECT_EQ(symlink(s.Path("nowhere").c_str(), s.Path("out.txt").c_str()), 0);
                       return s.Path("out.txt");
                   },
                   "it is a symbolic link"},
        TargetCase{"ReadOnly",
                   [](const Scratch& s) {
                       const std::string path = s.Write("out.txt", "mine");
                       // The row also runs as root, for whom a plain open for writing would
                       // succeed, so the refusal can't depend on that open failing.
                       chmod(path.c_str(), 0444);
                       return path;
                   },
                   "it is read-only"},
        TargetCase{"Fifo",
                   [](const Scratch& s) {
                       EXPECT_EQ(mkfifo(s.Path("out.txt").c_str(), 0644), 0);
                       return s.Path("out.txt");
                   },
                   "it is a FIFO"},
        TargetCase{
            "Socket",
            [](const Scratch& s) {
                const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                const std::string path = s.Path("out.txt");
                // The scratch path must fit in sun_path; a longer one would be cut, and the socket
                // would appear under another name than the one returned.
                std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
                EXPECT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
                    << path;
                // Closing the descriptor doesn't remove the name that bind created, so the socket
                // stays in the folder as the target.
                close(listening);
                return path;
            },
            "it is a socket"},
        TargetCase{"Folder",
                   [](const Scratch& s) {
                       fs::create_directory(s.Path("out.txt"));
                       return s.Path("out.txt");
                   },
                   "it is a folder"},
        TargetCase{"DevNull", [](const Scratch&) { return std::string("/dev/null"); },
                   "it is a device"},
        TargetCase{"DeviceNodeMadeHere",
                   [](const Scratch& s) {
                       // Creating a device node takes privilege, hence the `true` for onlyAsRoot
                       // at the end of this row.
                       EXPECT_EQ(mknod(s.Path("out.txt").c_str(), S_IFCHR | 0666, makedev(1, 3)),
                                 0);
                       return s.Path("out.txt");
                   },
                   "it is a device", true},
        TargetCase{"MissingFolder", [](const Scratch& s) { return s.Path("missing/out.txt"); },
                   "No such file or directory"},
        TargetCase{"BelowAFile", [](const Scratch& s) { return s.Write("file", "x") + "/out.txt"; },
                   "Not a directory"},
        TargetCase{"FolderNotOurs",
                   [](const Scratch& s) {
                       fs::create_directory(s.Path("locked"));
                       // Without write permission on the folder no entry can be created in it.
                       // Root isn't held by these bits, so the row ends with notAsRoot set.
                       chmod(s.Path("locked").c_str(), 0555);
                       return s.Path("locked/out.txt");
                   },
                   "Permission denied", false, true}),
    [](const testing::TestParamInfo<TargetCase>& param) { return std::string(param.param.name); });

TEST(OutputFile, KeepsThePermissionsOfTheFileItReplaces) {
    Scratch scratch;
    const std::string path = scratch.Write("private.txt", "old");
    // A mode narrower than new files usually get, so a replacement created with default
    // permissions would show up in the check below.
    chmod(path.c_str(), 0600);
    OutputFile file;
    std::string error;
    ASSERT_TRUE(file.Open(path, error)) << error;
    ASSERT_TRUE(file.Commit("new", error)) << error;
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Open accepts a regular file, which then gives way to a FIFO. Commit therefore has to look at the
// target again and can't rely on what Open saw.
TEST(OutputFile, RefusesATargetThatBecameSomethingElseDuringTheRun) {
    Scratch scratch;
    const std::string path = scratch.Write("out.txt", "old");
    OutputFile file;
    std::string error;
    ASSERT_TRUE(file.Open(path, error)) << error;
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    EXPECT_FALSE(file.Commit("new", error));
    EXPECT_NE(error.find("cannot write " + path + ": it is a FIFO"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_fifo(path));
    // The one entry is the FIFO. `file` is still alive here, so the failed Commit itself must have
    // removed the temporary file, not the destructor.
    EXPECT_EQ(Entries(scratch.Path("")), 1u) << "no temporary file left beside it";
}

TEST(OutputFile, ShowsWhatWasFlushedInItsTemporaryFileWhileTheRunGoesOn) {
    Scratch scratch;
    OutputFile file;
    std::string error;
    ASSERT_TRUE(file.Open(scratch.Path("recording.txt"), error)) << error;
    // The flush comes before the read because written text may still sit in a buffer until then.
    ASSERT_TRUE(file.Write("line 1\n", error) && file.Flush(error)) << error;
    EXPECT_EQ(Contents(file.TemporaryPath()), "line 1\n");
    EXPECT_FALSE(fs::exists(scratch.Path("recording.txt")));
}

// The demo with a gesture that plays but forms no frame: the run fails, the picture stays as it
// was, and the recording, which is evidence, is kept with the reports that formed no frame;
// a recording over an existing file, or over the gesture it plays, is refused before the run.
TEST(OutputFile, DemoRunThatFailsKeepsItsRecordingAndLeavesThePictureAlone) {
    Scratch scratch;
    // Two reports follow the comment line; both are looked for in the recording at the end.
    const std::string gesture = "# mine\n01 03\n+8 01 03 01\n";
    tavik::demo::DemoOptions options;
    options.fast = true;
    options.replayPath = scratch.Write("mine.txt", gesture);
    options.session.svgPath = scratch.Write("picture.svg", "<svg>old</svg>");
    // `options` is captured by reference, so each call uses the recordPath set just before it. The
    // simulated machine is reset first, so that no run starts from the state the last one left.
    const auto run = [&](std::string& out, std::string& err) {
        tavik::sim::Reset();
        tavik::demo::SimulatedSystemFrames system;
        tavik::demo::DemoSeams seams;
        seams.systemFrames = &system;
        std::ostringstream outLines;
        std::ostringstream errLines;
        const int status = tavik::demo::RunDemo(options, seams, outLines, errLines).exitCode;
        out = outLines.str();
        err = errLines.str();
        return status;
    };
    std::string out, err;

    // This conflict between options exits with 2, whereas the refused output file and the failed
    // run below exit with 1.
    options.session.recordPath = options.replayPath;
    EXPECT_EQ(run(out, err), 2) << err;
    EXPECT_NE(err.find("--record may not be the file that --replay plays"), std::string::npos)
        << err;
    options.session.recordPath = scratch.Write("old-recording.txt", "old");
    EXPECT_EQ(run(out, err), 1) << err;
    EXPECT_NE(err.find("cannot write " + options.session.recordPath + ": it exists"),
              std::string::npos)
        << err;
    EXPECT_EQ(out.find("forwarded:"), std::string::npos) << "refused before the run";
    EXPECT_EQ(Contents(options.session.recordPath), "old");

    options.session.recordPath = scratch.Path("recording.txt");
    EXPECT_EQ(run(out, err), 1) << err;
    EXPECT_NE(err.find("formed no complete frame"), std::string::npos) << err;
    EXPECT_EQ(Contents(options.replayPath), gesture);
    EXPECT_EQ(Contents(options.session.svgPath), "<svg>old</svg>");
    EXPECT_NE(out.find("not written, as the run failed: " + options.session.svgPath),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("recorded: 2 reports to " + options.session.recordPath), std::string::npos)
        << out;
    const std::string recording = Contents(options.session.recordPath);
    // The newline in the search text keeps the longer report from matching: " 01 03 01" doesn't
    // contain " 01 03" followed by a line end.
    EXPECT_NE(recording.find(" 01 03\n"), std::string::npos) << recording;
    EXPECT_NE(recording.find(" 01 03 01\n"), std::string::npos) << recording;
    // The four are mine.txt, picture.svg, old-recording.txt and recording.txt.
    EXPECT_EQ(Entries(scratch.Path("")), 4u) << "no temporary file left beside them";
}

} // namespace
