// What --list prints of a display's strings: they come from the device, so nothing in them may
// reach a terminal as a control sequence or break the tab-separated fields.

#include <gtest/gtest.h>

#include "display/display_link.h"

TEST(DisplayList, StringsArePrintedSafely)
{
    struct Case {
        std::wstring text;
        std::string shown;
    };
    const Case cases[] = {
        {L"VP0001", "VP0001"},
        {L"a b-c_d.e/f:g", "a b-c_d.e/f:g"},
        {L"tab\there", "tab\\there"},
        {L"line\nbreak\r", "line\\nbreak\\r"},
        {L"back\\slash", "back\\\\slash"},
        {L"\x1b[2Jcleared", "\\x1b[2Jcleared"},  // a terminal escape, defused
        {std::wstring(L"nul\0in", 6), "nul\\x00in"},
        {L"\x7f", "\\x7f"},
        {L"caf\u00e9", "caf\\u00e9"},
        {L"\u202etxt.exe", "\\u202etxt.exe"},  // right-to-left override
        {L"\U0001F600", "\\U0001f600"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable_text(c.text), c.shown);
    }
}

TEST(DisplayList, OneLineADisplayWithADashForWhatItDoesNotGive)
{
    EXPECT_EQ(list_line({"/dev/hidraw3", L"A1B2", L"Maker", L"Panel 240x320"}),
              "/dev/hidraw3\tA1B2\tMaker\tPanel 240x320");
    EXPECT_EQ(list_line({"/dev/hidraw0", L"", L"", L"Panel"}), "/dev/hidraw0\t-\t-\tPanel");
    EXPECT_EQ(list_line({"/dev/hid\traw\xff", L"x\ty", L"", L""}),
              "/dev/hid\\traw\\xff\tx\\ty\t-\t-");
}
