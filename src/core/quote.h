// The "%q" form of error texts and log values: a text in double quotes with
// backslash escapes (\" \\ \a \b \f \n \r \t \v, \xNN for other control bytes
// and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for other
// non-printable characters); printable non-ASCII characters stay as they are.
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

void AppendQuoted(std::string& out, std::string_view s);
std::string Quoted(std::string_view s);

}  // namespace vantrel
