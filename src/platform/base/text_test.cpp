/*
 * Checks `decode_python_source` against a table of byte strings, each with the text expected or
 * nullopt for a rejection: default UTF-8, byte-order marks, which lines and positions a
 * declaration may take, name spellings, and the Latin-1, cp1252 and other-encoding paths.
 */
#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ormik {
namespace {

// Taking the bytes by value and returning an optional turns the in-place, bool-returning call into
// one value that a case compares in a single EXPECT_EQ.
std::optional<std::string> decoded(std::string bytes) {
  if (!decode_python_source(bytes)) return std::nullopt;
  return bytes;
}

TEST(DecodePythonSource, ReadsTheBytesAsPythonDoes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> text;
  };
  // In "latin-1 bytes that are valid utf-8", C3 A9 read as two Latin-1 characters re-encodes to C3
  // 83 C2 A9. In the vim line, "coding" is found inside "fileencoding", and "Latin_1" normalises
  // to "latin_1".
  const Case cases[] = {
      {"utf-8 by default", "x = '\xC3\xA9'\n", "x = '\xC3\xA9'\n"},
      {"undeclared latin-1 is not utf-8", "x = '\xE9'\n", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBFx = 1\n", "x = 1\n"},
      {"byte-order mark before invalid text", "\xEF\xBB\xBFx = '\xE9'\n", std::nullopt},
      {"latin-1", "# -*- coding: latin-1 -*-\nx = '\xE9\x80'\n",
       "# -*- coding: latin-1 -*-\nx = '\xC3\xA9\xC2\x80'\n"},
      // A declared single-byte file is never read as utf-8, however its bytes look.
      {"latin-1 bytes that are valid utf-8", "# coding=iso-8859-1\n'\xC3\xA9'\n", "# coding=iso-8859-1\n'\xC3\x83\xC2\xA9'\n"},
      {"second line after a comment", "#!/usr/bin/env python\n# vim: set fileencoding=Latin_1 :\n'\xE9'\n",
       "#!/usr/bin/env python\n# vim: set fileencoding=Latin_1 :\n'\xC3\xA9'\n"},
      {"second line after code is not read", "x = 1\n# coding: latin-1\n'\xE9'\n", std::nullopt},
      {"third line is not read", "#\n#\n# coding: latin-1\n'\xE9'\n", std::nullopt},
      {"declaration outside a comment", "s = 'coding: latin-1'\n'\xE9'\n", std::nullopt},
      {"a later declaration on the line", "# coding is: coding: latin1\n'\xE9'\n",
       "# coding is: coding: latin1\n'\xC3\xA9'\n"},
      {"cp1252", "# coding: windows-1252\r\n'\x80\x93\xE9'\r\n",
       "# coding: windows-1252\r\n'\xE2\x82\xAC\xE2\x80\x9C\xC3\xA9'\r\n"},
      {"cp1252 without a character there", "# coding: cp1252\n'\x81'\n", std::nullopt},
      {"declared utf-8", "# coding: utf_8\n'\xC3\xA9'\n", "# coding: utf_8\n'\xC3\xA9'\n"},
      {"declared utf-8, invalid", "# coding: UTF8\n'\xE9'\n", std::nullopt},
      {"another encoding, ascii text", "# coding: koi8-r\nx = 1\n", "# coding: koi8-r\nx = 1\n"},
      {"another encoding, other text", "# coding: koi8-r\n'\xC3\xA9'\n", std::nullopt},
  };
  // `c.what` names the case in a failure message, since all cases share one test.
  for (const Case& c : cases) EXPECT_EQ(decoded(c.bytes), c.text) << c.what;
}

}  // namespace
}  // namespace ormik
