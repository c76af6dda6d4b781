#include "platform/AutostartEntry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The desktop splits Exec on blanks and expands %-codes and shell characters: a build tree in
// any folder must still start as one binary.
TEST(AutostartEntry, ExecNamesTheBinaryAsOneArgumentWhateverItsPath) {
    const struct {
        const char* binary;
        const char* exec;
    } cases[] = {
        {"/usr/bin/tandrel", "Exec=/usr/bin/tandrel"},
        {"/home/tech/My Shows/build/tandrel", R"(Exec="/home/tech/My Shows/build/tandrel")"},
        {"/home/tech/100%/tandrel", "Exec=/home/tech/100%%/tandrel"},
        {R"(/srv/a"b$c\d/tandrel)", R"(Exec="/srv/a\\"b\\$c\\\\d/tandrel")"},
    };
    for (const auto& run : cases) {
        const AutostartEntry entry("/nowhere", {}, "[Desktop Entry]\nName=Tandrel\nExec=tandrel\n",
                                   run.binary);
        const std::string text = entry.enabledEntry();
        EXPECT_NE(text.find(std::string("\n") + run.exec + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nTryExec=/"), std::string::npos) << text;
        EXPECT_EQ(text.find("Exec=tandrel"), std::string::npos) << text;
    }
}

} // namespace
