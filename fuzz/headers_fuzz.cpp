// The header reader on any message text: the three values that name a
// message's copies, and the raw header values they come from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "headers/headers.h"

// The summary fSum gives must follow from the raw values gPart reads from the same text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Summary s = fSum(text);

  const std::string date = gPart(text, "Date");
  const std::string from = gPart(text, "From");
  const std::string to = gPart(text, "To");
  for (const std::string* v : {&date, &from, &to})
    require(v->find('\n') == std::string::npos, "a header value holds \\n");
  // A matching line needs the bytes "Date: " somewhere in the text, so without them gPart must
  // report NotFound.
  if (text.find("Date: ") == std::string_view::npos)
    require(date == "NotFound", "no Date line, yet a Date value");

  // A comma sends the value through cDate, which only ever yields a 17-byte stamp; without one,
  // fSum keeps the gPart value byte for byte.
  if (date.find(',') != std::string::npos)
    require(isStamp(s.fDate), "a Date with a comma gave no date stamp");
  else
    require(s.fDate == date, "a Date without a comma was changed");
  require(s.fFrom == from, "the sender differs from the From value");
  // fTo must be a comma-free prefix of the To value that ends where To ends or at its first comma.
  require(to.compare(0, s.fTo.size(), s.fTo) == 0 &&
              s.fTo.find(',') == std::string::npos &&
              (s.fTo.size() == to.size() || to[s.fTo.size()] == ','),
          "the recipient is not the To value cut before its first comma");
  return 0;
}
