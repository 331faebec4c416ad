#include "core/status/sensitive_text_redactor.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/foundation/text.h"

namespace harborkeeper {
namespace {

std::string redact(std::string_view text) { return SensitiveTextRedactor::redactGeneralSecrets(text); }

const std::string kBegin = "-----BEGIN PRIVATE KEY-----", kEnd = "-----END PRIVATE KEY-----";

const std::pair<std::string, std::string> kEdgeCases[] = {
    {"FileVault recovery key = ABCD-EFGH, rest", "FileVault recovery key = [redacted], rest"},
    {"a " + kBegin + "\nMIIE\n" + kEnd + " middle " + kBegin + "x" + kEnd + " z",
     "a [redacted] middle [redacted] z"},
    {"-----begin ec private key-----x-----end ec private key-----", "[redacted]"},
    {kBegin + " abc", kBegin + " abc"},
    {kEnd + " x " + kBegin + " y " + kEnd, kEnd + " x [redacted]"},
    // Each BEGIN pairs with the nearest END after it.
    {kBegin + " a " + kBegin + " b " + kEnd + " c " + kEnd, "[redacted] c " + kEnd},
    {"mytoken abc; tokens: x", "mytoken abc; tokens: x"},
    {std::string("token: a") + '\0' + "b\nc", "token: [redacted]\nc"},
    {"token: ", "token:[redacted]"},
    {"token =", "token ="},
    {"token secret: x", "token [redacted] [redacted]"},
    {"token token token token", "token [redacted] token [redacted]"},
    // Invalid UTF-8 is read as U+FFFD.
    {"a\xe2\x82", "a\uFFFD"},
    {"\xed\xa0\x80 api key=\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD api key=[redacted]"},
    // Header dashes, and where case folding or Unicode white space could make a
    // label start look unlike ASCII letters.
    {"-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----", "[redacted]"},
    {"-----BEGIN PRIVATE KEY-----END PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----END PRIVATE KEY-----"},
    {"------BEGIN PRIVATE KEY------x------END PRIVATE KEY------", "-[redacted]-"},
    {"-----BEGIN PRIVATE \u212aEY-----x-----END PRIVATE KEY----- \u017fecret: y",
     "[redacted] \u017fecret: [redacted]"},
    {"token\u2003abc token\u3000:\u3000x recovery\u00a0key 1 private key= ; secret =\n; token :: x",
     "token\u2003[redacted] token\u3000:\u3000[redacted]; secret =\n; token :[redacted]"},
    {"\u00dfh private key a; \ufb01levault recovery key b; pr\u0130vate key c; \u017f\u017fh private key d",
     "\u00dfh private key [redacted]; \ufb01levault recovery key [redacted]; pr\u0130vate key c; "
     "\u017f\u017fh private key [redacted]"},
    {"TO\u212aEN e, \u1e9eH PRIVATE KEY: f, \u212aey g, api \u212aey h, tok\u00e9n i, \u0442oken j",
     "TO\u212aEN [redacted], \u1e9eH PRIVATE KEY: [redacted], \u212aey g, api \u212aey [redacted], "
     "tok\u00e9n i, \u0442oken j"},
    {"x\u0301token k \U0001F511secret l \U0001D42Dtoken m, ss\u1e96 private key n, \u01f0token o",
     "x\u0301token k \U0001F511secret [redacted] \U0001D42Dtoken m, ss\u1e96 private key [redacted], "
     "\u01f0token o"},
};

TEST(SensitiveTextRedactorTest, RedactsEdgeCasesStably) {
  for (const auto& [input, expected] : kEdgeCases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(std::pair(redact(input), redact(expected)), std::pair(expected, expected));
  }
}

TEST(SensitiveTextRedactorTest, HandlesMebibyteHostileInputs) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string blanks(kMiB, ' ');
  std::string begins;
  std::string tokens;
  while (begins.size() < kMiB) begins += kBegin, tokens += "token token token token ";
  // The plain patterns go quadratic, overflow ICU's backtracking stack, or run
  // out of a single time budget on these; a pass that gives up would leave the
  // secret in.
  EXPECT_TRUE(redact(kBegin + "a" + kEnd + begins) == "[redacted]" + begins);
  EXPECT_TRUE(redact("token" + blanks + "hunter2") == "token" + blanks + "[redacted]");
  EXPECT_TRUE(redact(tokens) == text::replacingOccurrences(tokens, "token token", "token [redacted]"));
}

}  // namespace
}  // namespace harborkeeper
