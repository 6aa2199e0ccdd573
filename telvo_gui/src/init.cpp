#include "init.hpp"

namespace telvo_gui::init {

void init_log(std::string_view, bool) {}

}  // namespace telvo_gui::init
