#include "core/status/sensitive_text_redactor.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace harborkeeper {
namespace {

using namespace std::string_literals;

std::string redact(std::string_view text) { return SensitiveTextRedactor::redactGeneralSecrets(text); }

// The three passes written the plain way: one lazy pattern for key blocks, bare
// "\s", ICU's replaceAll, no limits. Good for small inputs only.
std::string plainIcuRedaction(std::string_view text) {
  struct Pass {
    std::unique_ptr<icu::RegexPattern> pattern;
    icu::UnicodeString replacement;
  };
  static const auto passes = [] {
    const std::string label =
        "\\b((?:filevault\\s+)?recovery\\s+key|ssh\\s+private\\s+key|private\\s+key|network\\s+secret|"
        "api\\s+key|token|secret)";
    const std::pair<std::string, const char16_t*> sources[] = {
        {"-----BEGIN [A-Z ]*PRIVATE KEY-----[\\s\\S]*?-----END [A-Z ]*PRIVATE KEY-----", u"[redacted]"},
        {label + "(\\s*[:=]\\s*)([^.;,\\n\\r]+)", u"$1$2[redacted]"},
        {label + "(\\s+)([^\\s,;.:=][^\\s,;.]*)", u"$1$2[redacted]"},
    };
    std::vector<Pass> result;
    for (const auto& [pattern, replacement] : sources) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parseError;
      result.push_back(
          {std::unique_ptr<icu::RegexPattern>(icu::RegexPattern::compile(
               icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, parseError, status)),
           icu::UnicodeString(replacement)});
    }
    return result;
  }();
  icu::UnicodeString current =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (const auto& pass : passes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pass.pattern->matcher(current, status));
    icu::UnicodeString next = matcher->replaceAll(pass.replacement, status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    current = next;
  }
  std::string result;
  return current.toUTF8String(result);
}

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      return false;
    }
  }
  return true;
}

struct RedactionCase {
  std::string input;
  std::string expected;
};

const std::vector<RedactionCase> kEdgeCases = {
    {"api key = 12345, rest", "api key = [redacted], rest"},
    {"FileVault recovery key ABCD-EFGH", "FileVault recovery key [redacted]"},
    {"FILEVAULT  Recovery\tKEY: ABCD-EFGH.", "FILEVAULT  Recovery\tKEY: [redacted]."},
    {"a -----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- middle -----BEGIN RSA PRIVATE "
     "KEY-----\nxyz\n-----END RSA PRIVATE KEY----- z",
     "a [redacted] middle [redacted] z"},
    {"secretary: x", "secretary: x"},
    {"mytoken abc; tokens: x", "mytoken abc; tokens: x"},
    {"nothing to see here", "nothing to see here"},
    {"", ""},
    {"token: abc", "token: [redacted]"},
    {"Token abc def", "Token [redacted] def"},
    {"ssh private key: x", "ssh private key: [redacted]"},
    {"ssh private key x", "ssh private key [redacted]"},
    {"network secret=y;", "network secret=[redacted];"},
    {"secret: hunter2 and more\nnext", "secret: [redacted]\nnext"},
    {"the last word is token", "the last word is token"},
    {"ends with api key 42", "ends with api key [redacted]"},
    {"token: ", "token:[redacted]"},
    {"token = abc", "token = [redacted]"},
    {"token ==abc", "token =[redacted]"},
    {"token =", "token ="},
    {"line one\ntoken = abc\r\nline three SECRET xyz, done\n",
     "line one\ntoken = [redacted]\r\nline three SECRET [redacted], done\n"},
    {"token secret: x", "token [redacted] [redacted]"},
    {"token token token token", "token [redacted] token [redacted]"},
    {"token\u00a0abc", "token\u00a0[redacted]"},
    {"token: a\0b\nc"s, "token: [redacted]\nc"},
    {"-----BEGIN PRIVATE KEY----- abc", "-----BEGIN PRIVATE KEY----- abc"},
    {"-----END PRIVATE KEY----- x -----BEGIN PRIVATE KEY----- y -----END PRIVATE KEY-----",
     "-----END PRIVATE KEY----- x [redacted]"},
    {"-----BEGIN PRIVATE KEY----- a -----BEGIN PRIVATE KEY----- b -----END PRIVATE KEY----- c -----END "
     "PRIVATE KEY-----",
     "[redacted] c -----END PRIVATE KEY-----"},
    {"-----begin ec private key-----x-----end ec private key-----", "[redacted]"},
    {"key:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\ntoken abc",
     "key:\n[redacted]\ntoken [redacted]"},
};

TEST(SensitiveTextRedactorTest, RedactsEdgeCasesStably) {
  for (const auto& [input, expected] : kEdgeCases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(redact(input), expected);
    EXPECT_EQ(redact(expected), expected);
  }
  EXPECT_EQ(redact(std::string_view()), "");
}

TEST(SensitiveTextRedactorTest, AgreesWithPlainIcuRendering) {
  std::vector<std::string> inputs = {
      "-----BEGIN PRIVATE KEY-----a-----END PRIVATE KEY-----b-----BEGIN PRIVATE KEY-----c-----END PRIVATE "
      "KEY-----",
      "x-----BEGIN RSA PRIVATE KEY-----\n1\n-----END RSA PRIVATE KEY-----y-----BEGIN EC PRIVATE "
      "KEY-----2-----END EC PRIVATE KEY-----z-----BEGIN OPENSSH PRIVATE KEY-----3",
      "-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----",
      "-----BEGIN PRIVATE KEY-----END PRIVATE KEY-----",
      "------BEGIN PRIVATE KEY------x------END PRIVATE KEY------",
      "-----BEGIN  ENCRYPTED  PRIVATE KEY-----x-----END PRIVATE KEY-----",
      "-----BEGIN PRIVATE KEY PRIVATE KEY-----x-----END PRIVATE KEY PRIVATE KEY-----",
      "-----BEGIN PUBLIC KEY-----x-----END PUBLIC KEY----- -----BEGIN DSA PRIVATE KEY-----",
      "-----END PRIVATE KEY----------BEGIN PRIVATE KEY-----",
      "ключ -----BEGIN EC PRIVATE KEY-----\n😀\n-----END EC PRIVATE KEY----- 日本 -----BEGIN PRIVATE "
      "KEY-----",
      "-----BEGIN PRIVATE \u212aEY-----x-----END PRIVATE KEY----- \u017fecret: y",
      "token\u2003abc token\u3000:\u3000x recovery\u00a0key 1",
      "\u00dfh private key a; \ufb01levault recovery key b; pr\u0130vate key c; \u017f\u017fh private key d",
      "TO\u212aEN e, \u1e9eH PRIVATE KEY: f, \u212aey g, api \u212aey h, tok\u00e9n i, \u0442oken j",
      "x\u0301token k \U0001F511secret l \U0001D42Dtoken m, ss\u1e96 private key n, \u01f0token o",
      "api key: token: x. filevault recovery key\n\nAB-CD",
      "private key= ; secret =\n; token :: x",
      "token:\n\n",
      "a\tsecret\t\tb\tc",
      "TOKEN.secret,token;",
      "network  secret   s3cr3t",
  };
  for (const auto& [input, expected] : kEdgeCases) {
    inputs.push_back(input);
  }
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    EXPECT_EQ(redact(input), plainIcuRedaction(input));
  }
}

TEST(SensitiveTextRedactorTest, RepairsInvalidUtf8) {
  const std::vector<RedactionCase> cases = {
      {"\xff", "\uFFFD"},
      {"a\xe2\x82", "a\uFFFD"},
      {"token: \xff\xfe", "token: [redacted]"},
      {"secret \xc0\xaf tail", "secret [redacted] tail"},
      {"\xed\xa0\x80 api key=\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD api key=[redacted]"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    const std::string output = redact(input);
    EXPECT_TRUE(isValidUtf8(output));
    EXPECT_EQ(output, expected);
  }
}

std::string times(std::string_view unit, std::size_t count) {
  std::string result;
  result.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    result += unit;
  }
  return result;
}

TEST(SensitiveTextRedactorTest, HandlesMebibyteHostileInputs) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string blanks(kMiB, ' ');
  const std::string newlines(kMiB, '\n');
  const std::string unpairedBegins = times("-----BEGIN PRIVATE KEY-----", kMiB / 27);
  const std::string noLabelLetters = times("0123456789 -+/=:;,.\n", kMiB / 20);
  std::string log;
  std::string redactedLog;
  for (int i = 0; log.size() < kMiB; ++i) {
    const std::string prefix = "12:00:01 host daemon[42]: request " + std::to_string(i) + " token=";
    log += prefix + "t" + std::to_string(i * 7919) + "; done\n";
    redactedLog += prefix + "[redacted]; done\n";
  }
  const std::vector<RedactionCase> cases = {
      {times("token ", kMiB / 6), times("token [redacted] ", kMiB / 12)},
      {unpairedBegins, unpairedBegins},
      {unpairedBegins + "-----END PRIVATE KEY-----", "[redacted]"},
      {"-----BEGIN PRIVATE KEY-----a-----END PRIVATE KEY-----" + unpairedBegins,
       "[redacted]" + unpairedBegins},
      {times("a -----BEGIN RSA PRIVATE KEY-----x-----END RSA PRIVATE KEY----- ", kMiB / 64),
       times("a [redacted] ", kMiB / 64)},
      {"token" + blanks + "hunter2", "token" + blanks + "[redacted]"},
      {"recovery" + blanks + "key: x", "recovery" + blanks + "key: [redacted]"},
      {"token:" + newlines + "x", "token:" + newlines + "[redacted]"},
      {"token:" + newlines, "token:" + newlines},
      {noLabelLetters, noLabelLetters},
      {log, redactedLog},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.substr(0, 40));
    EXPECT_TRUE(redact(input) == expected);
  }
}

TEST(SensitiveTextRedactorTest, ConcurrentCallsAgree) {
  const std::string input = "token: a\n-----BEGIN PRIVATE KEY-----b-----END PRIVATE KEY----- secret c";
  const std::string expected = "token: [redacted]\n[redacted] secret [redacted]";
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        mismatches[t] += redact(input) == expected ? 0 : 1;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}

}  // namespace
}  // namespace harborkeeper
