// The HTML pages the server sends.
#pragma once

#include <string>

namespace ov {

const std::string& start_page();
const std::string& results_page();

}  // namespace ov
