/*
 * Turns a verdict into one line of text in a fixed buffer, cutting what does not fit, and writes
 * it to a console. The verdict picks a set phrase and decides whether the walk is asked for the
 * offending path. So the walk passed in must be the one that gave the verdict, not yet used for
 * another judgement.
 */
#include "refusal_line.h"

#include <algorithm>
#include <cstring>

namespace {

struct reason {
  const char *text;
  bool names_offender;
};

reason reason_for(verdict why) {
  switch (why) {
    case verdict::writable_by_others:
      return {"is writable by others", true};
    case verdict::cannot_examine:
      return {"cannot be examined", true};
    case verdict::too_long:
      return {"cannot be examined: path too long", false};
    case verdict::too_many_links:
      return {"cannot be examined: too many links", false};
    case verdict::holds_dollar:
      return {"cannot be examined: it holds $", false};
    case verdict::holds_percent:
      return {"cannot be examined: it holds %", false};
    case verdict::nested_too_deep:
      return {"cannot be examined: interpreters nested too deep", false};
    case verdict::leads_elsewhere:
      return {"reaches another file than its path names", false};
    case verdict::trusted:
      break;
  }
  return {"is trusted", false};
}

}  // namespace

void refusal_line::append(const char *text, std::size_t length) {
  // One byte is kept for the terminator: with 10 bytes free before it, a 15-byte text loses its
  // last 5.
  const std::size_t fits = std::min(length, sizeof text_ - 1 - length_);
  std::memcpy(text_ + length_, text, fits);
  length_ += fits;
  text_[length_] = '\0';
}

void refusal_line::append(const char *text) { append(text, std::strlen(text)); }

const char *refusal_line::say(const char *subject, const char *element, std::size_t element_length,
                              verdict why, const path_walk &walk, const char *ending) {
  length_ = 0;
  text_[0] = '\0';
  append(subject);
  if (element != nullptr) {
    append(" element ");
    append(element, std::min(element_length, element_shown));
    // An element of 300 bytes shows its first 256, then these dots.
    if (element_length > element_shown) append("...");
  }
  const reason said = reason_for(why);
  append(" ");
  append(said.text);
  if (said.names_offender) {
    constexpr char at[] = " at ";
    const std::size_t mark = length_;
    append(at);
    // The ending's length is held back from the room offered, so that a long path does not crowd
    // it out.
    const std::size_t named =
        walk.describe_offender(text_ + length_, sizeof text_ - length_ - std::strlen(ending));
    // Where nothing is named, going back to the mark drops the " at " already written.
    length_ = named > 0 ? length_ + named : mark;
    text_[length_] = '\0';
  }
  append(ending);
  return text_;
}

void say_refusal(console &output, const char *subject, const char *element,
                 std::size_t element_length, verdict why, const path_walk &walk,
                 const char *ending) {
  refusal_line line;
  output.write_line(line.say(subject, element, element_length, why, walk, ending));
}
