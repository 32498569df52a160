#pragma once

#include <cstddef>

#include "console_line.h"
#include "path_walk.h"

// One line that says what an operator must mend, naming the file or directory: others can write
// to it, it cannot be examined, or the kernel would reach another file than the one judged.
class refusal_line {
 public:
  // "SUBJECT[ element ELEMENT] REASON[ENDING]", where REASON is what `why` and `walk` tell, such
  // as "is writable by others at /tmp"; an element longer than a line shows its beginning.
  const char *say(const char *subject, const char *element, std::size_t element_length, verdict why,
                  const path_walk &walk, const char *ending = "");

 private:
  void append(const char *text, std::size_t length);
  void append(const char *text);

  static constexpr std::size_t element_shown = 256;
  char text_[path_walk::capacity + 2 * element_shown]{};
  std::size_t length_ = 0;
};

// Says a refusal's line on `output`. Its buffer lives only while a refusal is said, out of the way
// of every check that finds nothing to refuse.
[[gnu::noinline]] void say_refusal(console &output, const char *subject, const char *element,
                                   std::size_t element_length, verdict why, const path_walk &walk,
                                   const char *ending = "");
