/*
 * Checks that read_file stops at a byte cap and that write_file_atomically changes nothing when
 * its last step fails. Both report failure through the returned value, whose error text the read
 * tests search. Each test has its own temporary folder.
 */
#include "platform/files.hpp"

#include "../file_helpers.hpp"
#include "../temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace korvalt::platform {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(ReadFile, ReadsUpToTheCapAndRefusesOneByteMore) {
    TempDir dir;
    const auto path = dir.path() / "record.json";
    const std::string text(40000, 'x');  // spans several read chunks
    write_text(path, text);

    auto exact = read_file(path, text.size());
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(*exact, text);

    // The cap is inclusive: 40,000 bytes pass with a cap of 40,000 and fail with 39,999.
    auto over = read_file(path, text.size() - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_NE(over.error().find("too large"), std::string::npos) << over.error();
}

#ifndef _WIN32
TEST(ReadFile, LinkToAnEndlessDeviceIsRefusedNotReadForever) {
    TempDir dir;
    const auto path = dir.path() / "config.json";
    // The device never reaches an end of file, so only a cap on the bytes actually read can stop
    // the call.
    std::filesystem::create_symlink("/dev/zero", path);
    auto text = read_file(path);
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().find("too large"), std::string::npos) << text.error();
}
#endif

TEST(WriteFileAtomically, FailedReplaceKeepsTheTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    // A non-empty folder where the file should go: the final rename must fail.
    const auto target = dir.path() / "config.json";
    std::filesystem::create_directories(target / "inside");

    auto written = write_file_atomically(target, "{}", FileAccess::Shared);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
    // The blocked target itself must be the only entry left.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "config.json") << "left behind: " << entry.path();
}

}  // namespace
}  // namespace korvalt::platform
