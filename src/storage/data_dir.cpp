/*
 * Appends the wallet's folder name to a base folder and makes sure that a directory stands there,
 * so a returned path can be used at once.
 */
#include "storage/data_dir.hpp"

#include "platform/folders.hpp"

#include <system_error>

namespace korvalt {

Result<std::filesystem::path> create_data_dir_in(const std::filesystem::path& base) {
    const auto dir = base / DATA_DIR_NAME;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The second check replaces the code in ec, so the message shows the step that failed; a clear
    // code means something other than a directory has the name.
    if (ec || !std::filesystem::is_directory(dir, ec))
        return failure("Не удалось создать директорию кошелька",
                       ec ? ec.message() : std::string("a file with that name is in the way"));
    return dir;
}

Result<std::filesystem::path> resolve_data_dir() {
    auto base = platform::user_data_folder();
    if (!base) return failure("Не найдена директория данных");
    return create_data_dir_in(*base);
}

}  // namespace korvalt
