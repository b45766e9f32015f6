// The touch-injection rules' fixed-size state (win32/touchinjection/), through the simulated
// user32 that holds them: the facility never holds more contacts than it was initialised for,
// and its table of active pointers stays in order through every insertion and removal, up to
// MAX_TOUCH_COUNT pointers. (What each rule refuses is in tests/injection/SimulatedSystemTest.cpp.)
#include <gtest/gtest.h>

#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/User32.h>

namespace {

constexpr POINTER_FLAGS down = POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_DOWN;
constexpr POINTER_FLAGS up = POINTER_FLAG_UP;

POINTER_TOUCH_INFO Record(UINT32 id, POINTER_FLAGS flags) {
    POINTER_TOUCH_INFO record{};
    record.pointerInfo.pointerType = PT_TOUCH;
    record.pointerInfo.pointerId = id;
    record.pointerInfo.pointerFlags = flags;
    record.pointerInfo.ptPixelLocation = POINT{static_cast<LONG>(id % 1000), 7};
    return record;
}

DWORD Inject(std::vector<POINTER_TOUCH_INFO> records) {
    SetLastError(ERROR_SUCCESS);
    if (InjectTouchInput(static_cast<UINT32>(records.size()), records.data()))
        return ERROR_SUCCESS;
    return GetLastError();
}

std::vector<UINT32> ActiveIds() {
    std::vector<UINT32> ids;
    for (const tavik::sim::ActiveTouchPointer& pointer : tavik::sim::ActiveTouchPointers())
        ids.push_back(pointer.pointerId);
    return ids;
}

class TouchInjectionRules : public testing::Test {
protected:
    void SetUp() override { user32 = LoadLibraryW(L"user32.dll"); }
    void TearDown() override { FreeLibrary(user32); }
    HMODULE user32 = nullptr;
};

// Windows: maxCount is the most contacts there are at once, also where calls may leave pointers
// out.
TEST_F(TouchInjectionRules, NoMoreContactsThanTheFacilityWasInitialisedFor) {
    tavik::sim::TouchInjectionAssumptions readings;
    readings.everyActivePointerInEveryCall = false;
    readings.refusalCancelsContacts = false;
    tavik::sim::SetTouchInjectionAssumptions(readings);
    ASSERT_TRUE(InitializeTouchInjection(2, TOUCH_FEEDBACK_DEFAULT));
    EXPECT_EQ(Inject({Record(1, down)}), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(2, down)}), ERROR_SUCCESS);
    EXPECT_EQ(Inject({Record(3, down)}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ActiveIds(), (std::vector<UINT32>{1, 2}));
    EXPECT_EQ(Inject({Record(1, up), Record(3, down)}), ERROR_SUCCESS) << "one ends, one begins";
    EXPECT_EQ(ActiveIds(), (std::vector<UINT32>{2, 3}));
    EXPECT_EQ(Inject({Record(2, up), Record(3, up)}), ERROR_SUCCESS);
}

// The most a facility holds, in one call, inserted out of order and ended from the middle out.
TEST_F(TouchInjectionRules, TheTableHoldsEveryPointerInOrder) {
    ASSERT_TRUE(InitializeTouchInjection(MAX_TOUCH_COUNT, TOUCH_FEEDBACK_DEFAULT));
    std::vector<POINTER_TOUCH_INFO> frame;
    std::vector<UINT32> expected;
    for (UINT32 i = 0; i < MAX_TOUCH_COUNT; ++i) {
        // 0, 255, 1, 254, ...: every insertion lands between two others.
        const UINT32 id = 1000 + (i % 2 == 0 ? i / 2 : MAX_TOUCH_COUNT - 1 - i / 2);
        frame.push_back(Record(id, down));
        expected.push_back(1000 + i);
    }
    EXPECT_EQ(Inject(frame), ERROR_SUCCESS);
    EXPECT_EQ(ActiveIds(), expected);
    // The middle half ends first; every pointer still active stays in every call.
    std::vector<POINTER_TOUCH_INFO> ending;
    std::vector<UINT32> left;
    for (UINT32 id = 1000; id < 1000 + MAX_TOUCH_COUNT; ++id) {
        const bool middle = id >= 1064 && id < 1192;
        POINTER_TOUCH_INFO record = Record(
            id, middle ? up : POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_UPDATE);
        ending.push_back(record);
        if (!middle)
            left.push_back(id);
    }
    EXPECT_EQ(Inject(ending), ERROR_SUCCESS);
    EXPECT_EQ(ActiveIds(), left);
    std::vector<POINTER_TOUCH_INFO> rest;
    for (const UINT32 id : left)
        rest.push_back(Record(id, up));
    EXPECT_EQ(Inject(rest), ERROR_SUCCESS);
    EXPECT_TRUE(ActiveIds().empty());
}

} // namespace
