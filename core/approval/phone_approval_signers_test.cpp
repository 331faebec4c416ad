#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "core/approval/phone_approval_device_assertion_signer.h"
#include "core/approval/phone_approval_request_signer.h"
#include "core/foundation/base64.h"

namespace harborkeeper {
namespace {

using namespace std::chrono_literals;

const Date kSecond{1763223600s};

TEST(PhoneApprovalRequestSignerTest, KnownAnswers) {
  EXPECT_EQ(PhoneApprovalRequestSigner::bodyHash(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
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

// Signatures themselves are verified by the end-to-end stand-in against the registered JWK.
TEST(PhoneApprovalDeviceAssertionSignerTest, PEMRoundTripKeepsTheKey) {
  const auto signer = PhoneApprovalDeviceAssertionSigner::generate();
  std::string pem = signer.privateKeyPEM();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8 expected";
  const auto loaded = PhoneApprovalDeviceAssertionSigner::fromPEM(pem);
  EXPECT_EQ(loaded.publicKeyJWK(), signer.publicKeyJWK());
  const std::string header = loaded.approvalAssertionHeader(
      "dev_1", "req_7", PhoneApprovalDeviceDecision::denied, "POST", "/p", kSecond + 900ms);
  EXPECT_TRUE(header.starts_with("Harborkeeper-Device deviceId=dev_1,timestamp=1763223600,signature="))
      << header;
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
  const PhoneApprovalDevicePublicKeyJWK jwk = PhoneApprovalDeviceAssertionSigner::generate().publicKeyJWK();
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
