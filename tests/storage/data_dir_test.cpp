/*
 * Checks where the wallet's data folder is placed on each platform, that it is created when
 * absent, and how a failure is reported. The folder is created under a base that comes from the
 * system or the environment, or that the caller passes in.
 */
#include "storage/data_dir.hpp"

#include "platform/folders.hpp"

#include "../file_helpers.hpp"
#include "../temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvalt {
namespace {

#ifdef _WIN32
TEST(DataDir, IsKorvaltWalletInLocalAppData) {
    auto resolved = resolve_data_dir();
    ASSERT_TRUE(resolved) << resolved.error().describe();
    const auto local_app_data = platform::user_data_folder();
    ASSERT_TRUE(local_app_data);
    EXPECT_EQ(local_app_data->filename(), "Local");
    EXPECT_EQ(*resolved, *local_app_data / "KorvaltWallet");
    EXPECT_TRUE(std::filesystem::is_directory(*resolved));
}
#else
TEST(DataDir, FollowsXdgDataHomeAndCreatesParents) {
    testing::TempDir dir;
    const auto base = dir.path() / "a" / "b";
    // The last argument replaces a value that is already set. The variable is removed again at the
    // end so that later tests in this process do not inherit it.
    ASSERT_EQ(setenv("XDG_DATA_HOME", base.c_str(), 1), 0);
    auto resolved = resolve_data_dir();
    ASSERT_TRUE(resolved) << resolved.error().describe();
    EXPECT_EQ(*resolved, base / "KorvaltWallet");
    EXPECT_TRUE(std::filesystem::is_directory(*resolved));
    EXPECT_TRUE(resolve_data_dir());  // an existing folder is fine
    unsetenv("XDG_DATA_HOME");
}
#endif

TEST(DataDir, BlockedFolderIsAChainedError) {
    testing::TempDir dir;
    // A plain file already has the folder's name, so the directory cannot be created.
    testing::write_text(dir.path() / "KorvaltWallet", "a file, not a folder");
    auto resolved = create_data_dir_in(dir.path());
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().headline, "Не удалось создать директорию кошелька");
    EXPECT_EQ(resolved.error().causes.size(), 1u);
}

}  // namespace
}  // namespace korvalt
