/*
 * Turns the node's absence finding into one Russian sentence, with both block counts run through
 * the same plural helper.
 */
#include "app/absence_warning.hpp"

#include "ui/channels/closing_text.hpp"

namespace korvalt::app {

std::string long_absence_warning(const LongAbsence& absence) {
    const auto blocks = [](std::uint32_t n) {
        return std::to_string(n) + " " + std::string(ui::russian_plural(n, "блок", "блока", "блоков"));
    };
    // A block every ten minutes: 144 a day.
    const std::uint32_t days = (absence.blocks_away + 72) / 144;
    // Adding 72, half a day, rounds to the nearest day: 1000 blocks give 1072 / 144 = 7, 71 give
    // 0.
    return "Кошелёк был закрыт " + blocks(absence.blocks_away) + " (около " + std::to_string(days) +
           " дн.): это больше половины из " + blocks(absence.smallest_penalty_window) +
           ", за которые он должен ответить, если канал закроют старым состоянием. Не оставляйте его "
           "закрытым так надолго.";
}

}  // namespace korvalt::app
