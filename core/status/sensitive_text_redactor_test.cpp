#include "core/status/sensitive_text_redactor.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace harborkeeper {
namespace {

using namespace std::string_literals;
using icu::UnicodeString;

std::string redact(std::string_view text) { return SensitiveTextRedactor::redactGeneralSecrets(text); }

// The three passes written the plain way: one lazy pattern for key blocks, bare
// "\s", ICU's replaceAll, no limits. Good for small inputs only.
std::string plainIcuRedaction(std::string_view text) {
  const std::string label =
      R"(\b((?:filevault\s+)?recovery\s+key|ssh\s+private\s+key|private\s+key|network\s+secret|)"
      R"(api\s+key|token|secret))";
  const std::pair<std::string, UnicodeString> passes[] = {
      {R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z ]*PRIVATE KEY-----)", u"[redacted]"},
      {label + R"((\s*[:=]\s*)([^.;,\n\r]+))", u"$1$2[redacted]"},
      {label + R"((\s+)([^\s,;.:=][^\s,;.]*))", u"$1$2[redacted]"},
  };
  UnicodeString current = UnicodeString::fromUTF8(text);
  for (const auto& [pattern, replacement] : passes) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher matcher(UnicodeString::fromUTF8(pattern), current, UREGEX_CASE_INSENSITIVE, status);
    current = matcher.replaceAll(replacement, status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  }
  std::string result;
  return current.toUTF8String(result);
}

const std::string kBegin = "-----BEGIN PRIVATE KEY-----";
const std::string kEnd = "-----END PRIVATE KEY-----";

const std::pair<std::string, std::string> kEdgeCases[] = {
    {"api key = 12345, rest", "api key = [redacted], rest"},
    {"FileVault recovery key ABCD-EFGH", "FileVault recovery key [redacted]"},
    {"a " + kBegin + "\nMIIE\n" + kEnd + " middle " + kBegin + "x" + kEnd + " z",
     "a [redacted] middle [redacted] z"},
    {"-----begin ec private key-----x-----end ec private key-----", "[redacted]"},
    {kBegin + " abc", kBegin + " abc"},
    {kEnd + " x " + kBegin + " y " + kEnd, kEnd + " x [redacted]"},
    // Each BEGIN pairs with the nearest END after it.
    {kBegin + " a " + kBegin + " b " + kEnd + " c " + kEnd, "[redacted] c " + kEnd},
    {"mytoken abc; tokens: x", "mytoken abc; tokens: x"},
    {"token: a\0b\nc"s, "token: [redacted]\nc"},
    {"token: ", "token:[redacted]"},
    {"token =", "token ="},
    {"token secret: x", "token [redacted] [redacted]"},
    {"token token token token", "token [redacted] token [redacted]"},
    // Invalid UTF-8 is read as U+FFFD.
    {"a\xe2\x82", "a\uFFFD"},
    {"\xed\xa0\x80 api key=\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD api key=[redacted]"},
};

TEST(SensitiveTextRedactorTest, RedactsEdgeCasesStablyAndAgreesWithPlainIcu) {
  for (const auto& [input, expected] : kEdgeCases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(redact(input), expected);
    EXPECT_EQ(redact(expected), expected);
    EXPECT_EQ(plainIcuRedaction(input), expected);
  }
  // Header dashes, and where case folding or Unicode white space could make a
  // label start look unlike ASCII letters.
  const std::string_view inputs[] = {
      "-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----",
      "-----BEGIN PRIVATE KEY-----END PRIVATE KEY-----",
      "------BEGIN PRIVATE KEY------x------END PRIVATE KEY------",
      "-----BEGIN PRIVATE \u212aEY-----x-----END PRIVATE KEY----- \u017fecret: y",
      "token\u2003abc token\u3000:\u3000x recovery\u00a0key 1 private key= ; secret =\n; token :: x",
      "\u00dfh private key a; \ufb01levault recovery key b; pr\u0130vate key c; \u017f\u017fh private key d",
      "TO\u212aEN e, \u1e9eH PRIVATE KEY: f, \u212aey g, api \u212aey h, tok\u00e9n i, \u0442oken j",
      "x\u0301token k \U0001F511secret l \U0001D42Dtoken m, ss\u1e96 private key n, \u01f0token o",
  };
  for (const std::string_view input : inputs) {
    SCOPED_TRACE(input);
    EXPECT_EQ(redact(input), plainIcuRedaction(input));
  }
}

TEST(SensitiveTextRedactorTest, HandlesMebibyteHostileInputs) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string blanks(kMiB, ' ');
  std::string begins;
  std::string tokens;
  std::string redactedTokens;
  while (begins.size() < kMiB) begins += kBegin;
  while (tokens.size() < kMiB) tokens += "token token ", redactedTokens += "token [redacted] ";
  // The plain patterns go quadratic, overflow ICU's backtracking stack, or run
  // out of a single time budget on these; a pass that gives up would leave the
  // secret in.
  EXPECT_TRUE(redact(kBegin + "a" + kEnd + begins) == "[redacted]" + begins);
  EXPECT_TRUE(redact("token" + blanks + "hunter2") == "token" + blanks + "[redacted]");
  EXPECT_TRUE(redact(tokens) == redactedTokens);
}

}  // namespace
}  // namespace harborkeeper
