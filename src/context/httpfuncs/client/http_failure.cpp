/*
 * Builds the text a failed request shows to the host, in two halves that meet in HttpFailure.
 * failure_kind sorts a curl code into one of the broad kinds, and curl_cause words the detail
 * behind it. failure_text then joins the kind's phrase, the URL and the cause into one line. The
 * functions keep no state between calls, so each result depends on its arguments alone.
 */
#include "context/httpfuncs/client/http_failure.h"

#include <iterator>

#include "context/error.h"

namespace sarvik::httpfuncs::client {

namespace {

// Indexed by FailureKind; a limit's text is its cause alone.
constexpr std::string_view kPhrases[] = {"builder error", "error sending request",
                                         "error following redirect",
                                         "request or response body error", ""};
// Limit has to stay the last enumerator: its value 4 plus 1 must equal the table's 5 entries. A
// kind added before it stops the build until a phrase is added, but a mere reordering passes, so
// the phrases must follow the enum's order.
static_assert(std::size(kPhrases) == static_cast<std::size_t>(FailureKind::Limit) + 1);

}  // namespace

std::string_view failure_phrase(FailureKind kind) {
  // The bounds check covers a value cast from outside the enum, which reads as a request failure
  // rather than past the table's end.
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(kPhrases) ? kPhrases[i] : "error sending request";
}

std::string failure_text(const HttpFailure& failure) {
  // Returns before the URL is looked at, so a limit's text carries no URL even when one is set.
  if (failure.kind == FailureKind::Limit) return failure.cause;
  std::string out(failure_phrase(failure.kind));
  // Empty parts drop out together with their punctuation: kind Body with no URL and cause "reset"
  // gives "request or response body error: reset".
  if (!failure.url.empty()) out += " for url (" + failure.url + ")";
  if (!failure.cause.empty()) out += ": " + failure.cause;
  return out;
}

FailureKind failure_kind(CURLcode code, bool head_received) {
  // Tested before the code, so even CURLE_TOO_MANY_REDIRECTS counts as Body once the head is in.
  if (head_received) return FailureKind::Body;
  // Without a default, so that a code added to curl's list shows up here as a warning.
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return FailureKind::Builder;
    case CURLE_TOO_MANY_REDIRECTS:
      return FailureKind::Redirect;
    case CURLE_OK:
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_WEIRD_PASS_REPLY:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_HTTP2:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_PARTIAL_FILE:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_OBSOLETE20:
    case CURLE_QUOTE_ERROR:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_OBSOLETE24:
    case CURLE_UPLOAD_FAILED:
    case CURLE_READ_ERROR:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_OBSOLETE29:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_COULDNT_USE_REST:
    case CURLE_OBSOLETE32:
    case CURLE_RANGE_ERROR:
    case CURLE_HTTP_POST_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_BAD_DOWNLOAD_RESUME:
    case CURLE_FILE_COULDNT_READ_FILE:
    case CURLE_LDAP_CANNOT_BIND:
    case CURLE_LDAP_SEARCH_FAILED:
    case CURLE_OBSOLETE40:
    case CURLE_FUNCTION_NOT_FOUND:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OBSOLETE44:
    case CURLE_INTERFACE_FAILED:
    case CURLE_OBSOLETE46:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_SETOPT_OPTION_SYNTAX:
    case CURLE_OBSOLETE50:
    case CURLE_OBSOLETE51:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_OBSOLETE57:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_OBSOLETE62:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_LOGIN_DENIED:
    case CURLE_TFTP_NOTFOUND:
    case CURLE_TFTP_PERM:
    case CURLE_REMOTE_DISK_FULL:
    case CURLE_TFTP_ILLEGAL:
    case CURLE_TFTP_UNKNOWNID:
    case CURLE_REMOTE_FILE_EXISTS:
    case CURLE_TFTP_NOSUCHUSER:
    case CURLE_OBSOLETE75:
    case CURLE_OBSOLETE76:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_SSH:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_AGAIN:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_FTP_PRET_FAILED:
    case CURLE_RTSP_CSEQ_ERROR:
    case CURLE_RTSP_SESSION_ERROR:
    case CURLE_FTP_BAD_FILE_LIST:
    case CURLE_CHUNK_FAILED:
    case CURLE_NO_CONNECTION_AVAILABLE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_HTTP2_STREAM:
    case CURLE_RECURSIVE_API_CALL:
    case CURLE_AUTH_ERROR:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_UNRECOVERABLE_POLL:
    case CURL_LAST:
      return FailureKind::Request;
  }
  // Reached by a value that matches no case, such as a code from a libcurl newer than the headers
  // used to build.
  return FailureKind::Request;
}

std::string curl_cause(CURLcode code, std::string_view detail, long os_errno) {
  // The detailed message wins over curl's generic text for the code, which only fills in when
  // there is no detail.
  std::string out = detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail);
  if (os_errno != 0) {
    // Unless curl's own text already gives the system's description.
    std::string os = os_error_text(static_cast<int>(os_errno));
    // The search leaves out the " (os error " suffix, since curl's text may hold the description
    // without it. If the system text is "Connection refused (os error 111)", a message containing
    // "Connection refused" stays as it is, and any other gets the whole text appended, number
    // included. Without that suffix rfind gives npos, and substr keeps the full text.
    if (out.find(os.substr(0, os.rfind(" (os error "))) == std::string::npos) out += ": " + os;
  }
  return out;
}

}  // namespace sarvik::httpfuncs::client
