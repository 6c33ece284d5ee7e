// Lexical path arithmetic for code file names: "/" is the only separator, no file-system access.
// Python-free.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// Removes repeated separators, "." components and resolvable "..": "/a/../../x.py" -> "/x.py",
// "a/../../b.py" -> "../b.py"; an empty result is ".".
std::string lexical_normalize(std::string_view path);
// `path` relative to the normalised directory `cwd`; relative and pseudo paths pass normalised.
std::string relative_to(std::string_view path, std::string_view cwd);

}  // namespace tarn
