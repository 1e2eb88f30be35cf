// The date stamp on any text: always a stamp, never anything else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "headers/headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view t(reinterpret_cast<const char*>(data), size);
  const std::string stamp = cDate(t);
  require(isStamp(stamp), "cDate gave no YYYY-MM-DD-HHMMSS stamp");
  // The clock time is the header's own: seconds carry nowhere.
  if (stamp != "0001-01-01-000000" && t.size() >= 5) {
    const size_t colon = t.rfind(':');
    require(colon != std::string_view::npos && colon + 2 < t.size() &&
                stamp.compare(15, 2, t.substr(colon + 1, 2)) == 0,
            "the stamp's seconds are not the text's");
  }
  return 0;
}
