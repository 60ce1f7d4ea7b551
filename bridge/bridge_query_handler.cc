/*
 * Dispatches a page's request text to one of twenty command functions by name prefix, cutting off
 * the name and one separator character to leave the argument. Each command checks and bounds its
 * argument, then does one of three things. It answers at once through the callback, hands copies
 * of its arguments to a worker through StartWorker, or passes the callback to an operation that
 * answers later. Returning false declines the query. OnQuery first wraps the caller's callback in
 * a OnceQueryCallback, so a command, a worker and the exception path together answer at most once,
 * and VersionAnswer formats the product version for GetVersion.
 */
#include "bridge/bridge_query_handler.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "bridge/custom_parameter.h"
#include "bridge/worker.h"
#include "platform/answer_texts.h"
#include "platform/data_folder.h"
#include "platform/decimal_number.h"
#include "platform/package_folder.h"
#include "platform/path_guard.h"
#include "platform/product_version.h"
#include "platform/staged_folders.h"
#include "remote_access/device_address.h"
#include "remote_access/remote_access_client.h"

namespace bridge {
namespace {

using platform::kAnswerAcknowledged;
using platform::kAnswerFailed;
using platform::kAnswerOk;

// Limits of the texts the commands build or take, each refused when passed.
constexpr size_t kMaxWindowAddress = 39999;
// Longest devices text Search passes on; a longer listing is declined by the worker instead.
constexpr size_t kMaxReply = 39999;
// Bounds both the resolved DownUnzip folder and, in SaveFile, the data folder length plus the
// relative path length.
constexpr size_t kMaxTargetPath = 259;
constexpr size_t kMaxUrl = 259;
constexpr size_t kMaxPackageText = 99;
// Counted from the commas before any field is parsed, so an oversized list is refused without
// building its vector.
constexpr size_t kMaxByteFields = 50000;

// What a command sees of one request. The members refer to OnQuery's arguments and the handler, so
// they are valid only during OnQuery; workers capture their own copies.
struct Query {
  const BridgeOperations& operations;
  WindowOpener& windows;
  const std::shared_ptr<PageFrame>& frame;
  std::string_view argument;
  const std::shared_ptr<QueryCallback>& callback;
};

// Always true, so a command can end in `cond && Answer(...)` and be taken exactly when it answers.
bool Answer(const Query& query, const std::string& text) {
  query.callback->Success(text);
  return true;
}

// Space and the range tab through carriage return (tab, newline, vertical tab, form feed, carriage
// return).
bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool HasNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// A decimal integer that fits 32 bits signed, with an optional sign and
// white space around it; nothing else.
std::optional<int32_t> ParseInt32(std::string_view field) {
  // White space is trimmed from both ends before the sign and digits are looked at, so " 7 "
  // parses as 7.
  while (!field.empty() && IsSpace(field.front()))
    field.remove_prefix(1);
  while (!field.empty() && IsSpace(field.back()))
    field.remove_suffix(1);
  // A "+" may stand where a "-" may.
  if (field.starts_with('+')) {
    field.remove_prefix(1);
    // Refuses "+-5", which would otherwise reach ParseDecimal as "-5".
    if (field.starts_with('-'))
      return std::nullopt;
  }
  // The int32 bounds are handed to ParseDecimal, so the range check happens there rather than by a
  // later cast.
  const auto value =
      platform::ParseDecimal(field, std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max());
  if (!value)
    return std::nullopt;
  return static_cast<int32_t>(*value);
}

// Each field's low 8 bits, so "-1" is 255 and "300" is 44.
std::optional<std::vector<uint8_t>> ParseByteList(std::string_view list) {
  // One field more than commas: "1,2,3" has two commas and three fields, and a trailing comma adds
  // an empty field.
  const size_t fields =
      static_cast<size_t>(std::count(list.begin(), list.end(), ',')) + 1;
  if (fields > kMaxByteFields)
    return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(fields);
  while (true) {
    const size_t comma = list.find(',');
    const auto value = ParseInt32(list.substr(0, comma));
    if (!value)
      return std::nullopt;
    // Through uint32 so the narrowing is a defined cut to the low 8 bits: -1 becomes 0xFFFFFFFF,
    // then 255.
    bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(*value)));
    if (comma == std::string_view::npos)
      return bytes;
    // The loop ends only at the last field (no comma left) or at the first field that fails, which
    // fails the whole list.
    list.remove_prefix(comma + 1);
  }
}

// The separator is one character of the page's text, so a multi-byte UTF-8
// character goes whole.
size_t SeparatorLength(std::string_view rest) {
  // `rest` must not be empty; OnQuery checks this before calling.
  const auto lead = static_cast<uint8_t>(rest.front());
  // The lead byte gives the length: ASCII gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0 and above give
  // 4.
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t taken = 1;
  // Continuation bytes (10xxxxxx) are taken only while present, so a cut or stray sequence takes
  // fewer bytes and never runs past the text.
  while (taken < length && taken < rest.size() &&
         (static_cast<uint8_t>(rest[taken]) & 0xC0) == 0x80) {
    ++taken;
  }
  return taken;
}

struct DeviceArgument {
  std::string deviceId;
  int32_t firmwareNumber;
};

// Device id, ":", firmware number.
std::optional<DeviceArgument> ParseDeviceArgument(std::string_view argument) {
  // The first colon splits, so the device id itself can hold no colon.
  const size_t colon = argument.find(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  const std::string_view deviceId = argument.substr(0, colon);
  // The id goes into file paths and the device page address.
  if (!remote_access::IsValidDeviceId(deviceId))
    return std::nullopt;
  // Everything after the first colon is the firmware number, so "abc:3" gives firmware 3.
  const auto firmwareNumber = ParseInt32(argument.substr(colon + 1));
  if (!firmwareNumber)
    return std::nullopt;
  return DeviceArgument{std::string(deviceId), *firmwareNumber};
}

// FW_<major>_<minor>, as package folders are named.
bool IsPackageText(std::string_view text) {
  // The length is checked first, so an over-long text never reaches the folder-name parser.
  return text.size() <= kMaxPackageText &&
         platform::ParsePackageFolderName(text).has_value();
}

bool OpenWindow(const Query& query, std::string address, bool offscreen) {
  // The suffix depends only on the executable's base name; a name CustomParameter refuses makes
  // the open fail.
  const auto custom = CustomParameter(platform::ExecutableBaseName());
  // An empty address, as Zuvizuv gets for firmware 0, is declined here.
  if (address.empty() || !custom)
    return false;
  address += *custom;
  // Checked after the suffix is appended, so the suffix counts toward the limit.
  if (address.size() > kMaxWindowAddress)
    return false;
  query.windows.OpenRootWindow(address, offscreen);
  return Answer(query, kAnswerOk);
}

bool GetVersion(const Query& query) {
  const auto version = platform::ProductVersion();
  // Declined when no product version is known or it isn't four dotted numbers.
  const auto answer = version ? VersionAnswer(*version) : std::nullopt;
  return answer && Answer(query, *answer);
}

bool Fetch(const Query& query) {
  const auto& operation = query.operations.invokeRpc;
  if (HasNul(query.argument) || !operation)
    return false;
  // An id is checked only when one can be read from the address; an address with no device id goes
  // on to the worker.
  const auto deviceId = remote_access::RpcDeviceId(query.argument);
  // A bad id answers "Failed" rather than declining the query.
  if (deviceId && !remote_access::IsValidDeviceId(*deviceId))
    return Answer(query, kAnswerFailed);
  // The worker gets its own copies of the operation and address, since the Query ends with
  // OnQuery.
  return StartWorker(query.callback,
                     [operation, address = std::string(query.argument)] {
                       return operation(address);
                     });
}

bool Search(const Query& query) {
  const auto& operation = query.operations.listLocalDevices;
  if (!operation)
    return false;
  // The listing waits for the discovery window, so it runs on a worker; a
  // failed one is declined as it would have been on the spot.
  return StartWorker(query.callback,
                     [operation, callback = query.callback]() -> WorkerAnswer {
                       const auto devices = operation();
                       // A failed or over-long listing declines through the once wrapper, so the
                       // decline counts as the one answer.
                       if (devices && devices->size() <= kMaxReply)
                         return *devices;
                       Decline(*callback);
                       return std::nullopt;
                     });
}

bool SetIfc(const Query& query) {
  const auto device = ParseDeviceArgument(query.argument);
  const auto& operation = query.operations.setDeviceInterface;
  if (!device || !operation)
    return false;
  // Only status 0 answers; any other status declines. No page address is asked for.
  return operation(device->deviceId, device->firmwareNumber, nullptr) == 0 &&
         Answer(query, kAnswerOk);
}

bool Zuvizuv(const Query& query) {
  // Only the start page may open device windows.
  if (!query.frame || query.frame->GetUrl().find(platform::kStartPageName) ==
                          std::string::npos) {
    return false;
  }
  const auto device = ParseDeviceArgument(query.argument);
  const auto& operation = query.operations.setDeviceInterface;
  if (!device || !operation)
    return false;
  std::string address;
  // A failing status declines before any window opens.
  if (operation(device->deviceId, device->firmwareNumber, &address) != 0)
    return false;
  // Firmware 0 sets the basic interface but names no device page.
  return OpenWindow(query, std::move(address), /*offscreen=*/false);
}

bool Open(const Query& query) {
  const auto& operation = query.operations.buildPackagePageAddress;
  // Only a plain name passes, so the folder name carries no path.
  if (!platform::IsPlainName(query.argument) || !operation)
    return false;
  return OpenWindow(query, operation(std::string(query.argument)),
                    /*offscreen=*/true);
}

bool Close(const Query& query) {
  if (!query.frame)
    return false;
  // Closes the asking frame's own browser, then answers.
  query.windows.CloseBrowser(query.frame);
  return Answer(query, kAnswerOk);
}

bool GetWwwUrl(const Query& query) {
  // Answers with the data folder path itself; an empty path declines.
  const std::string& folder = platform::DataFolderPath();
  return !folder.empty() && Answer(query, folder);
}

bool GetDDList(const Query& query) {
  const auto& operation = query.operations.getDDList;
  // Passed to StartWorker as it stands, without the kLong kind the downloads and stream use.
  return operation && StartWorker(query.callback, operation);
}

// The start page's own commands: a package page is a server's HTML and
// learns nothing of the program's state.
bool AnswerStartPage(const Query& query,
                     const std::function<std::string()>& operation) {
  // Needs the exact start page address, unlike Zuvizuv's substring test.
  return query.frame && platform::IsStartPageAddress(query.frame->GetUrl()) &&
         operation && Answer(query, operation());
}

bool UpdateReport(const Query& query) {
  return AnswerStartPage(query, query.operations.updateReport);
}

// Any page may offer the way back to the start page, as a link.
bool ShowStartPage(const Query& query) {
  query.windows.ShowStartPage();
  return Answer(query, kAnswerOk);
}

bool MessageLog(const Query& query) {
  return AnswerStartPage(query, query.operations.messageLog);
}

bool SaveDDList(const Query& query) {
  const auto& operation = query.operations.saveDDList;
  // Ok only when the operation accepts the text; a refused list declines.
  return operation && operation(std::string(query.argument)) &&
         Answer(query, kAnswerOk);
}

bool StartDDUpdt(const Query& query) {
  const auto& operation = query.operations.startDDUpdt;
  // On success the operation keeps the callback and answers it when the run ends, so nothing is
  // sent yet.
  return query.frame && operation &&
         operation(query.frame, query.callback, std::string(query.argument));
}

bool DownloadHtmlDd(const Query& query) {
  const auto& operation = query.operations.downloadHTML_DD;
  // A long worker, since the download reports progress to the frame while it runs.
  if (!IsPackageText(query.argument) || !query.frame || !operation)
    return false;
  return StartWorker(
      query.callback,
      [operation, frame = query.frame, name = std::string(query.argument)] {
        return operation(name, frame);
      },
      WorkerPool::Kind::kLong);
}

bool StopDDUpdt(const Query& query) {
  const auto& operation = query.operations.stopDDUpdt;
  if (!operation)
    return false;
  // Answered once the run has ended, after the run's own answer.
  operation([callback = query.callback] { callback->Success(kAnswerOk); });
  // Taken at once; the answer comes when `stopped` runs.
  return true;
}

bool RemoveDDFld(const Query& query) {
  const auto& operation = query.operations.removeDDFld;
  if (!platform::IsPlainName(query.argument) || !operation)
    return false;
  // It may wait for an install of the folder to let go: on a worker, and a
  // refusal is declined as it would have been on the spot.
  return StartWorker(query.callback,
                     [operation, callback = query.callback,
                      name = std::string(query.argument)]() -> WorkerAnswer {
                       // A refusal declines through the once wrapper, counting as the one answer.
                       if (operation(name))
                         return std::string(kAnswerOk);
                       Decline(*callback);
                       return std::nullopt;
                     });
}

bool Stream(const Query& query) {
  const auto& operation = query.operations.exchangeOverStream;
  if (!operation)
    return false;
  const auto deviceId = remote_access::StreamDeviceId(query.argument);
  // A missing or bad device id answers "Failed" rather than declining, as in Fetch.
  if (!deviceId || !remote_access::IsValidDeviceId(*deviceId))
    return Answer(query, kAnswerFailed);
  return StartWorker(
      query.callback,
      [operation, argument = std::string(query.argument)] {
        return operation(argument);
      },
      WorkerPool::Kind::kLong);
}

bool DownUnzip(const Query& query) {
  // Split at the first '?', so the URL part can hold no '?'; the rest is the target folder.
  const size_t mark = query.argument.find('?');
  if (mark == std::string_view::npos)
    return false;
  const std::string_view url = query.argument.substr(0, mark);
  if (url.empty() || url.size() > kMaxUrl || HasNul(url))
    return false;
  // The folder text must resolve below the data folder, and the resolved path, not the page's
  // text, is what the worker gets.
  const auto folder = platform::ResolvePathBelow(
      platform::DataFolderPath(), query.argument.substr(mark + 1));
  const auto& operation = query.operations.downUnzip;
  if (!folder || folder->size() > kMaxTargetPath || !query.frame ||
      !operation) {
    return false;
  }
  return StartWorker(
      query.callback,
      [operation, url = std::string(url), folder = *folder,
       frame = query.frame] { return operation(url, folder, frame); },
      WorkerPool::Kind::kLong);
}

bool SaveFile(const Query& query) {
  const size_t mark = query.argument.find('?');
  if (mark == std::string_view::npos)
    return false;
  const std::string& folder = platform::DataFolderPath();
  const auto path = platform::CleanRelativePath(query.argument.substr(0, mark));
  // The limit covers folder plus relative path: a 200-byte folder leaves at most 59 bytes for the
  // path.
  if (folder.empty() || !path || folder.size() + path->size() > kMaxTargetPath)
    return false;
  // Checked in full before the file is touched, so a malformed list leaves
  // an existing file as it was.
  const auto bytes = ParseByteList(query.argument.substr(mark + 1));
  if (!bytes)
    return false;
  // A view over the parsed bytes, valid only while `bytes` lives, which covers the save call.
  const std::string_view content(reinterpret_cast<const char*>(bytes->data()),
                                 bytes->size());
  // Success answers "acknowledged" rather than ok.
  return platform::StagedFolders::Shared().SaveFile(folder, *path, content) &&
         Answer(query, kAnswerAcknowledged);
}

enum class Takes { kNothing, kArgument };

struct Command {
  std::string_view name;
  // Whether the name must be followed by a separator and an argument.
  Takes takes;
  bool (*run)(const Query&);
};

// Matched in this order, by prefix. No name is a prefix of another.
constexpr Command kCommands[] = {
    {"Nabto.GetVersion", Takes::kNothing, GetVersion},
    {"Nabto.Fetch", Takes::kArgument, Fetch},
    {"Nabto.Search", Takes::kNothing, Search},
    {"Nabto.SetIFC", Takes::kArgument, SetIfc},
    {"Nabto.Zuvizuv", Takes::kArgument, Zuvizuv},
    {"Nabto.Open", Takes::kArgument, Open},
    {"Nabto.Close", Takes::kNothing, Close},
    {"Nabto.GetWWWUrl", Takes::kNothing, GetWwwUrl},
    {"Nabto.GetDDList", Takes::kNothing, GetDDList},
    {"Nabto.SaveDDList", Takes::kArgument, SaveDDList},
    {"Nabto.StartDDUpdt", Takes::kArgument, StartDDUpdt},
    {"Nabto.DownloadHTML_DD", Takes::kArgument, DownloadHtmlDd},
    {"Nabto.StopDDUpdt", Takes::kNothing, StopDDUpdt},
    {"Nabto.RemoveDDFld", Takes::kArgument, RemoveDDFld},
    {"Nabto.Stream", Takes::kArgument, Stream},
    {"Nabto.DownUnzip", Takes::kArgument, DownUnzip},
    {"Nabto.SaveFile", Takes::kArgument, SaveFile},
    {"Nabto.UpdateReport", Takes::kNothing, UpdateReport},
    {"Nabto.MessageLog", Takes::kNothing, MessageLog},
    {"Nabto.ShowStartPage", Takes::kNothing, ShowStartPage},
};
// Counts the table, so adding or dropping a command must also change this line.
static_assert(std::size(kCommands) == 20);

}  // namespace

BridgeQueryHandler::BridgeQueryHandler(WindowOpener& windows,
                                       BridgeOperations operations)
    : windows_(windows), operations_(std::move(operations)) {}

void BridgeQueryHandler::SetOperations(BridgeOperations operations) {
  // Commands read operations_ when they run, so the next query uses the new set.
  operations_ = std::move(operations);
}

bool BridgeQueryHandler::OnQuery(
    const std::shared_ptr<PageFrame>& frame,
    int64_t /*queryId*/,
    const std::string& request,
    bool /*persistent*/,
    const std::shared_ptr<QueryCallback>& callback) {
  // With no callback nothing could be answered, so the query is declined.
  if (!callback)
    return false;
  // Commands and workers only ever see this wrapper; `once` keeps its own type for answered() in
  // the catch.
  const auto once = std::make_shared<OnceQueryCallback>(callback);
  const std::shared_ptr<QueryCallback> answer = once;
  try {
    const std::string_view text = request;
    for (const Command& command : kCommands) {
      // Prefix match: text after the name becomes the argument, and commands that take nothing
      // ignore it.
      if (!text.starts_with(command.name))
        continue;
      std::string_view argument;
      if (command.takes == Takes::kArgument) {
        const std::string_view rest = text.substr(command.name.size());
        // A command that takes an argument declines when nothing follows its name, not even a
        // separator.
        if (rest.empty())
          return false;
        // One character, whatever it is, is dropped: a name followed by ":abc" gives the argument
        // "abc".
        argument = rest.substr(SeparatorLength(rest));
      }
      return command.run(Query{operations_, windows_, frame, argument, answer});
    }
    // A request matching no command is still taken and answered with the acknowledged text, not
    // declined.
    return Answer(Query{operations_, windows_, frame, {}, answer},
                  kAnswerAcknowledged);
  } catch (...) {
    // Out of memory or an operation that threw: what was answered stands,
    // anything else is declined.
    return once->answered();
  }
}

std::optional<std::string> VersionAnswer(std::string_view productVersion) {
  std::string answer = "SW ";
  for (int part = 0; part < 4; ++part) {
    const size_t dot = productVersion.find('.');
    // Parts 0 to 2 need a dot after them and part 3 must have none, so "1.2.3" and "1.2.3.4.5"
    // both fail.
    if ((part < 3) == (dot == std::string_view::npos))
      return std::nullopt;
    const std::string_view digits = productVersion.substr(0, dot);
    // Digits only, so signs and spaces fail; at most five, and ParseDecimal caps the value at
    // 65535, so "70000" fails.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), IsDigit)) {
      return std::nullopt;
    }
    const auto value = platform::ParseDecimal(digits, 0, 0xFFFF);
    if (!value)
      return std::nullopt;
    if (part > 0)
      answer += '.';
    answer += std::to_string(*value);
    // After the last part there is no dot, so the whole remaining digits are removed.
    productVersion.remove_prefix(dot == std::string_view::npos ? digits.size()
                                                               : dot + 1);
  }
  return answer;
}

}  // namespace bridge
