#include "ui/settings/wallet_wipe.hpp"

#include <string>
#include <system_error>
#include <vector>

namespace korvalt::ui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HEADLINE = "Не удалось удалить данные кошелька";
// Where the entries wait between the moves and the delete; a leftover from an interrupted
// earlier removal is ours to delete.
constexpr std::string_view ASIDE_FOLDER = ".korvalt-wipe";

}  // namespace

Result<void> wipe_wallet_data(const fs::path& data_dir) {
    return wipe_wallet_data(data_dir, [](const fs::path& from, const fs::path& to, std::error_code& ec) {
        fs::rename(from, to, ec);
    });
}

Result<void> wipe_wallet_data(const fs::path& data_dir, MoveEntry move) {
    const fs::path aside = data_dir / ASIDE_FOLDER;
    std::error_code ec;
    fs::remove_all(aside, ec);
    if (ec) return failure(std::string(HEADLINE), ec.message());
    fs::create_directory(aside, ec);
    if (ec) return failure(std::string(HEADLINE), ec.message());

    std::vector<std::string_view> moved;
    for (std::string_view name : WALLET_DATA_ENTRIES) {
        const fs::path entry = data_dir / name;
        if (!fs::exists(fs::symlink_status(entry, ec))) continue;
        move(entry, aside / name, ec);
        if (ec) {
            const std::string cause = std::string(name) + ": " + ec.message();
            for (std::string_view back : moved) {
                std::error_code ignored;
                move(aside / back, data_dir / back, ignored);
            }
            std::error_code ignored;
            fs::remove(aside, ignored);
            return failure(std::string(HEADLINE), cause);
        }
        moved.push_back(name);
    }

    // remove_all deletes symbolic links themselves, never what they point to.
    fs::remove_all(aside, ec);
    if (ec) return failure(std::string(HEADLINE), ec.message());
    return {};
}

}  // namespace korvalt::ui
