#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "core/approval/phone_approval_device_assertion_signer.h"
#include "core/approval/phone_approval_request_signer.h"
#include "core/approval/phone_approval_test_support.h"
#include "core/foundation/base64.h"

namespace harborkeeper {
namespace {

using namespace std::chrono_literals;
using testing_support::verifies;

const Date kSecond{1763223600s};
constexpr std::string_view kEmptyBodyHash = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";

// The signature part of a header: everything after ",signature=".
std::string signatureOf(const std::string& header) {
  const auto at = header.find(",signature=");
  return at == std::string::npos ? std::string() : header.substr(at + 11);
}

bool isBase64URL(std::string_view text) {
  return text.find_first_of("=+/") == std::string_view::npos && base64::decodeUrl(text).has_value();
}

TEST(PhoneApprovalRequestSignerTest, KnownAnswers) {
  EXPECT_EQ(PhoneApprovalRequestSigner::bodyHash(""), kEmptyBodyHash);
  // Made with: printf 'POST\n/v1/approval-requests/req_9/consume\n1763223600\n<empty body hash>' |
  //   openssl dgst -sha256 -hmac 's3cr3t listener secret' -binary | base64 | tr '+/' '-_' | tr -d '='
  const std::string expected =
      "Harborkeeper-HMAC listenerId=lst_123,timestamp=1763223600,"
      "signature=STiowmD_AJd4KLcbpro07-oCqkMRoD9B7TcNWfkh5M8";
  const struct {
    std::string_view method;
    Date timestamp;
  } sameText[] = {{"POST", kSecond}, {"post", kSecond}, {"Post", kSecond + 900ms}};
  for (const auto& variant : sameText) {
    SCOPED_TRACE(variant.method);
    EXPECT_EQ(PhoneApprovalRequestSigner::authorizationHeader(
                  "lst_123", "s3cr3t listener secret", variant.method, "/v1/approval-requests/req_9/consume",
                  variant.timestamp, ""),
              expected);
  }
}

TEST(PhoneApprovalRequestSignerTest, EveryInputChangesTheSignature) {
  const auto header = [](std::string_view secret, std::string_view path, Date at, std::string_view body) {
    return signatureOf(PhoneApprovalRequestSigner::authorizationHeader("lst", secret, "GET", path, at, body));
  };
  const std::string base = header("secret", "/v1/a", kSecond, "");
  EXPECT_TRUE(isBase64URL(base));
  EXPECT_EQ(base.size(), 43U);
  EXPECT_NE(header("secret ", "/v1/a", kSecond, ""), base);
  EXPECT_NE(header("secret", "/v1/a/", kSecond, ""), base);
  EXPECT_NE(header("secret", "/v1/a", kSecond + 1s, ""), base);
  EXPECT_NE(header("secret", "/v1/a", kSecond, "{}"), base);
}

TEST(PhoneApprovalRequestSignerTest, TimestampTruncatesTowardZero) {
  const struct {
    Date date;
    std::string_view text;
  } cases[] = {
      {kSecond + 900ms, "1763223600"},
      {Date{-1500ms}, "-1"},
      {Date{}, "0"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    EXPECT_EQ(PhoneApprovalRequestSigner::timestampText(testCase.date), testCase.text);
  }
}

TEST(PhoneApprovalDeviceAssertionSignerTest, AssertionsVerifyAgainstTheExportedJWK) {
  const auto signer = PhoneApprovalDeviceAssertionSigner::generate();
  const PhoneApprovalDevicePublicKeyJWK jwk = signer.publicKeyJWK();
  const std::string path = "/v1/approval-requests/req_7/approve";
  const std::string signedText = "POST\n" + path + "\nreq_7\napproved\n1763223600";

  const std::string first = signer.approvalAssertionHeader(
      "dev_1", "req_7", PhoneApprovalDeviceDecision::approved, "post", path, kSecond + 900ms);
  const std::string second = signer.approvalAssertionHeader(
      "dev_1", "req_7", PhoneApprovalDeviceDecision::approved, "POST", path, kSecond);
  EXPECT_TRUE(first.starts_with("Harborkeeper-Device deviceId=dev_1,timestamp=1763223600,signature="))
      << first;
  EXPECT_NE(signatureOf(first), signatureOf(second));
  for (const std::string& header : {first, second}) {
    EXPECT_TRUE(isBase64URL(signatureOf(header))) << header;
    EXPECT_TRUE(verifies(jwk, signedText, signatureOf(header)));
  }
  // What was signed: the decision, request and path count; the device id does not.
  EXPECT_FALSE(verifies(jwk, "POST\n" + path + "\nreq_7\ndenied\n1763223600", signatureOf(first)));
  EXPECT_FALSE(verifies(jwk, "POST\n" + path + "\nreq_8\napproved\n1763223600", signatureOf(first)));
  const std::string otherDevice = signer.approvalAssertionHeader(
      "dev_2", "req_7", PhoneApprovalDeviceDecision::approved, "POST", path, kSecond);
  EXPECT_TRUE(verifies(jwk, signedText, signatureOf(otherDevice)));
  EXPECT_FALSE(verifies(PhoneApprovalDeviceAssertionSigner::generate().publicKeyJWK(), signedText,
                        signatureOf(first)));
}

TEST(PhoneApprovalDeviceAssertionSignerTest, PEMRoundTripKeepsTheKey) {
  const auto signer = PhoneApprovalDeviceAssertionSigner::generate();
  std::string pem = signer.privateKeyPEM();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8 expected";
  const auto loaded = PhoneApprovalDeviceAssertionSigner::fromPEM(pem);
  EXPECT_EQ(loaded.publicKeyJWK(), signer.publicKeyJWK());
  const std::string header =
      loaded.approvalAssertionHeader("d", "r", PhoneApprovalDeviceDecision::denied, "POST", "/p", kSecond);
  EXPECT_TRUE(verifies(signer.publicKeyJWK(), "POST\n/p\nr\ndenied\n1763223600", signatureOf(header)));
  secureWipe(pem);
}

TEST(PhoneApprovalDeviceAssertionSignerTest, RefusesKeysThatAreNotP256) {
  const auto other = [] {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp384r1"), &EVP_PKEY_free);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
  }();
  const std::string p256 = PhoneApprovalDeviceAssertionSigner::generate().privateKeyPEM();
  const std::string encrypted =
      "-----BEGIN ENCRYPTED PRIVATE "
      "KEY-----\nMIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAgAAAAAAAAAAAICCAAw\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  for (const std::string& pem :
       {std::string(), std::string("not a key"), other, p256.substr(0, p256.size() / 2), encrypted}) {
    SCOPED_TRACE(pem.substr(0, 40));
    try {
      (void)PhoneApprovalDeviceAssertionSigner::fromPEM(pem);
      ADD_FAILURE() << "loaded";
    } catch (const PhoneApprovalDeviceKeyError& error) {
      EXPECT_EQ(error.kind(), PhoneApprovalDeviceKeyError::Kind::invalidPrivateKey);
      EXPECT_STREQ(error.what(), "The device key is not a P-256 private key in PEM form.");
    }
  }
}

TEST(PhoneApprovalDeviceAssertionSignerTest, JWKOfAnUncompressedPoint) {
  const auto signer = PhoneApprovalDeviceAssertionSigner::generate();
  const PhoneApprovalDevicePublicKeyJWK jwk = signer.publicKeyJWK();
  EXPECT_EQ(jwk.kty, "EC");
  EXPECT_EQ(jwk.crv, "P-256");
  Bytes point{0x04};
  for (const std::string& coordinate : {jwk.x, jwk.y}) {
    const auto bytes = base64::decodeUrl(coordinate);
    ASSERT_TRUE(bytes && bytes->size() == 32) << coordinate;
    point.insert(point.end(), bytes->begin(), bytes->end());
  }
  EXPECT_EQ(PhoneApprovalDeviceAssertionSigner::publicKeyJWK(point), jwk);

  Bytes offCurve = point;
  offCurve.back() ^= 0x01;
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02;
  for (const Bytes& bad : {offCurve, compressed, Bytes{}}) {
    EXPECT_THROW((void)PhoneApprovalDeviceAssertionSigner::publicKeyJWK(bad), PhoneApprovalDeviceKeyError);
  }
}

}  // namespace
}  // namespace harborkeeper
