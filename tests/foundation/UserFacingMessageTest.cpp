#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <system_error>

#include "foundation/AppError.h"
#include "foundation/InterfaceLanguage.h"
#include "foundation/LocalizedMessages.h"
#include "foundation/UserFacingMessage.h"
#include "platform/CloudError.h"
#include "platform/UrlError.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"

namespace vexo {
namespace {

const std::string kAuth403 =
    "Authentication failed (HTTP 403). Please check your key or permissions.";
const std::string kNoInternet =
    "No internet connection. Check your Wi-Fi or cellular data and try again.";
const std::string kConnectionLost = "The network connection was interrupted. Please try again.";
const std::string kTimedOut = "The request timed out. Check your connection and try again.";
const std::string kCannotConnect =
    "Could not connect to the server. It may be temporarily unreachable.";
const std::string kPermission = "Permission denied while accessing app storage.";
const std::string kFull = "Not enough storage space on this device. Free up some space and try again.";
const std::string kInvalidResponse =
    "Received an invalid response from the server. Please try again later.";

class MessagesTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;
};

TEST_F(MessagesTest, HttpStatusTable) {
  struct Case {
    std::int64_t status;
    std::string expected;
  };
  const Case cases[] = {
      {401, "Authentication failed (HTTP 401). Please check your key or permissions."},
      {403, kAuth403},
      {404, "The requested file or resource was not found on the server (HTTP 404)."},
      {408, "The server took too long to respond (HTTP 408). Please try again."},
      {429, "Too many requests (HTTP 429). Please wait a moment and try again."},
      {500, "The server is temporarily unavailable (HTTP 500). Please try again later."},
      {599, "The server is temporarily unavailable (HTTP 599). Please try again later."},
      {499, "Request failed (HTTP 499). Please try again."},
      {600, "Request failed (HTTP 600). Please try again."},
      {0, "Request failed (HTTP 0). Please try again."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localizedHTTPStatusMessage(c.status), c.expected) << c.status;
  }
}

TEST_F(MessagesTest, UrlErrorTable) {
  struct Case {
    std::int64_t code;
    std::string expected;
  };
  const std::string secure =
      "Secure connection failed (SSL/TLS). Check your device time, VPN, or proxy settings.";
  const Case cases[] = {
      {-1200, secure},
      {-1206, secure},
      {-1207, "Network error (code -1207). Check your connection and try again."},
      {-1009, kNoInternet},
      {-1018, kNoInternet},
      {-1020, kNoInternet},
      {-1005, kConnectionLost},
      {-1019, kConnectionLost},
      {-1011, kInvalidResponse},
      {-1014, kInvalidResponse},
      {-1017, kInvalidResponse},
      {-1012, "Network error (code -1012). Check your connection and try again."},
      {-1003, "Could not find the server (DNS lookup failed). Check your network or DNS settings."},
      {-1004, kCannotConnect},
      {-1000, "Invalid server address. Please check the URL and try again."},
      {-1002, "Invalid server address. Please check the URL and try again."},
      {-1001, kTimedOut},
      {-999, "Network error (code -999). Check your connection and try again."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localizedURLErrorMessage(c.code), c.expected) << c.code;
  }
}

std::string messageFor(const std::exception& error) { return userFacingMessage(error); }

TEST_F(MessagesTest, UserFacingMessageTable) {
  struct Case {
    std::string name;
    std::exception_ptr error;
    std::string expected;
  };
  auto nestedUnder = [](auto outer, auto inner) {
    try {
      try {
        throw inner;
      } catch (...) {
        std::throw_with_nested(outer);
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  auto posix = [](int code) {
    return std::make_exception_ptr(std::system_error(code, std::generic_category(), "write"));
  };
  const Case cases[] = {
      {"AppError", std::make_exception_ptr(AppError("Kept as is.")), "Kept as is."},
      {"empty AppError", std::make_exception_ptr(AppError("")), ""},
      {"UrlError", std::make_exception_ptr(UrlError(-1001, "timed out")), kTimedOut},
      {"EPERM", posix(EPERM), kPermission},
      {"EACCES", posix(EACCES), kPermission},
      {"ENOSPC", posix(ENOSPC), kFull},
      {"EPIPE", posix(EPIPE), kConnectionLost},
      {"ECONNABORTED", posix(ECONNABORTED), kConnectionLost},
      {"ECONNRESET", posix(ECONNRESET), kConnectionLost},
      {"ENETDOWN", posix(ENETDOWN), kNoInternet},
      {"ENETUNREACH", posix(ENETUNREACH), kNoInternet},
      {"EHOSTUNREACH", posix(EHOSTUNREACH), kNoInternet},
      {"ETIMEDOUT", posix(ETIMEDOUT), kTimedOut},
      {"ECONNREFUSED", posix(ECONNREFUSED), kCannotConnect},
      // The system category carries errno values as well.
      {"ECONNREFUSED (system)",
       std::make_exception_ptr(std::system_error(ECONNREFUSED, std::system_category())),
       kCannotConnect},
      {"filesystem ENOSPC",
       std::make_exception_ptr(std::filesystem::filesystem_error(
           "copy", std::make_error_code(std::errc::no_space_on_device))),
       kFull},
      {"ENOENT keeps its own text", posix(ENOENT),
       std::system_error(ENOENT, std::generic_category(), "write").what()},
      {"other error keeps its own text", std::make_exception_ptr(std::runtime_error("boom")),
       "boom"},
      {"nested UrlError", nestedUnder(std::runtime_error("outer"), UrlError(-1009, "offline")),
       kNoInternet},
      {"nested non-URL error keeps the outer text",
       nestedUnder(std::runtime_error("outer"), std::system_error(EACCES, std::generic_category())),
       "outer"},
      {"only one level is searched",
       nestedUnder(std::runtime_error("outer"),
                   std::nested_exception()),  // holds no URL error
       "outer"},
      {"non-std exception", std::make_exception_ptr(42), "An unknown error occurred."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(userFacingMessage(c.error), c.expected) << c.name;
  }
  // A non-errno category with a matching number is not a POSIX error.
  EXPECT_EQ(messageFor(std::system_error(std::make_error_code(std::future_errc::broken_promise))),
            std::system_error(std::make_error_code(std::future_errc::broken_promise)).what());
}

TEST_F(MessagesTest, TranslatedMessagesFollowTheLanguage) {
  InterfaceLanguage(InterfaceLanguage::simplified).apply();
  EXPECT_EQ(userFacingMessage(std::make_exception_ptr(
                std::system_error(ENOSPC, std::generic_category()))),
            "此设备存储空间不足。请释放一些空间后重试。");
  EXPECT_EQ(localizedHTTPStatusMessage(403), "身份验证失败（HTTP 403）。请检查密钥或权限。");
  // An AppError keeps the language it was made in.
  InterfaceLanguage(InterfaceLanguage::english).apply();
  AppError made(localizedCannotOpenResourceMessage("a"));
  InterfaceLanguage(InterfaceLanguage::traditional).apply();
  EXPECT_EQ(userFacingMessage(made), "Cannot open a");
}

// Every reason the cloud store gives is worded in the interface language,
// with the name, address or number it is about.
TEST_F(MessagesTest, CloudErrorsAreWordedByTheirReasonInEveryLanguage) {
  using Reason = CloudError::Reason;
  struct Case {
    Reason reason;
    std::string subject;
    std::int64_t number;
    // What the text must name: the subject or the status.
    std::string named;
  };
  const Case cases[] = {
      {Reason::kNoStrongETag, "rime-learned-v1", 0, "rime-learned-v1"},
      {Reason::kDamagedRecord, "", 0, ""},
      {Reason::kNewerRecordFormat, "", 0, ""},
      {Reason::kRecordChanged, "", 0, ""},
      {Reason::kRecordTooLarge, "", 0, ""},
      {Reason::kRedirected, "https://elsewhere.example/dav/", 0, "https://elsewhere.example/dav/"},
      {Reason::kUnexpectedStatus, "", 418, "418"},
      {Reason::kIgnoresConditions, "https://dav.example/", 0, "https://dav.example/"},
      {Reason::kCannotMakeFolders, "https://dav.example/", 0, "https://dav.example/"},
      {Reason::kUnusableAnswer, "", 0, ""},
      {Reason::kConnectionFailed, "", UrlError::kServerCertificateUntrusted, ""},
      {Reason::kAddressInvalid, "", 0, ""},
      {Reason::kAddressNotHttps, "", 0, ""},
      {Reason::kAddressHoldsCredentials, "", 0, ""},
      {Reason::kAddressHoldsQuery, "", 0, ""},
      {Reason::kNoFolderAtAddress, "https://dav.example/dav/", 0, "https://dav.example/dav/"},
      {Reason::kInvalidFolderName, "vexo/team", 0, "vexo/team"},
  };
  const char* const detail = "an English detail for the log";
  for (const Case& c : cases) {
    const CloudError error(CloudError::kInternalError, detail, c.reason, c.subject, c.number);
    std::string english;
    for (const InterfaceLanguage::Value language :
         {InterfaceLanguage::english, InterfaceLanguage::simplified, InterfaceLanguage::traditional}) {
      InterfaceLanguage(language).apply();
      const std::string text = userFacingMessage(error);
      SCOPED_TRACE(text);
      EXPECT_NE(text, detail);
      EXPECT_NE(text.find(c.named), std::string::npos);
      if (language == InterfaceLanguage::english) {
        english = text;
      } else {
        EXPECT_NE(text, english);
      }
    }
  }
  InterfaceLanguage(InterfaceLanguage::english).apply();
  // Without a reason the description is all there is.
  EXPECT_EQ(userFacingMessage(CloudError(CloudError::kInternalError, detail)), detail);
  // The ETag advice says what is wrong and gives Apache's setting as one
  // example, not as the only fix.
  const std::string advice = userFacingMessage(CloudError(1, detail, Reason::kNoStrongETag, "r"));
  EXPECT_NE(advice.find("no strong ETag for r"), std::string::npos) << advice;
  EXPECT_NE(advice.find("for example, FileETag Digest"), std::string::npos) << advice;
}

}  // namespace
}  // namespace vexo
