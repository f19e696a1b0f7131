// The kiosk model: its record, its messages, and `update`, a pure function of
// the model and one message.
//
// `update` touches nothing outside the values it is given: no clock, socket,
// file or panel. What it wants done beyond the next model comes back as a
// list of effects, plain values: lines for the event log, a check-in to
// send, a scan to store, a flush of the buffer, a message after a delay, the
// end of the run. The interpreter (src/interpreter), the loop's outlet,
// performs them after each update and draws the picture the panel should
// show (panelPicture); its work does the network and buffer I/O beside the
// loop and brings back what it learnt, including the number of scans left in
// the buffer, in its messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "checkin/checkin.hpp"
#include "error/error.hpp"
#include "panel/picture.hpp"
#include "scan_clock/scan_clock.hpp"
#include "tui/cmd.hpp"
#include "tui/spinner.hpp"
#include "ui/texts.hpp"

namespace vantry {

// One scan, from the Enter that read it: the chip code, and its moment (the
// wall clock and the boot's steady clock, read together) with the key that
// names it on every send. The input side stamps it as it reads the Enter;
// from there it travels whole: in the model's queue, on its card, in the
// effects that send or store it, and in the result that answers it.
struct Scan {
  std::string chipCode;
  ScanMoment moment;
  bool operator==(const Scan&) const = default;
};

// A key as the input side read it, stamped with the moment it was read: an
// Enter gives its scan this moment and key. A key that comes unstamped (a
// test's) has an empty moment.
struct KeyReadMsg {
  tui::KeyMsg key;
  ScanMoment at{};
  KeyReadMsg(tui::KeyMsg k, ScanMoment stamp = {})  // NOLINT: a key is a read key
      : key(std::move(k)), at(std::move(stamp)) {}
  bool operator==(const KeyReadMsg&) const = default;
};

// A scan that went to the buffer instead of the server: it will be sent by
// a flush.
struct Buffered {
  bool operator==(const Buffered&) const = default;
};

// How a check-in ended: the server's verdict, a failure (the server's
// refusal, or a scan that could be neither sent nor stored), or buffered.
using Outcome = std::variant<CheckinResponse, Error, Buffered>;

struct CheckinResultMsg {
  Outcome outcome;
  // The scans in the buffer once this one was stored; only a check-in that
  // wrote to the buffer knows it.
  std::optional<int> pending = std::nullopt;
  // How far the exchange got; none when the scan was not sent (buffered at
  // once while offline).
  std::optional<Reach> reach{};
  // The wall time when the work finished.
  std::chrono::system_clock::time_point finishedAt{};
  // The system clock beside the server's at the latest answer that named
  // its time, when one has.
  std::optional<ClockComparison> clock = std::nullopt;
  // The scan this answers.
  Scan scan{};
};

struct FlushResultMsg {
  int sent = 0;
  int remaining = 0;  // the scans left in the buffer when the flush ended
  std::optional<Error> err;
  // How far the flush's last exchange got; none when it sent nothing.
  std::optional<Reach> reach{};
  std::chrono::system_clock::time_point finishedAt{};
  // Scans the server took whose answers broke off after the head.
  std::vector<UnreadableAnswer> unreadable{};
  // Scans the server refused for their keys; they stay in the buffer.
  std::vector<RefusedScan> refused{};
  // True for the flush of a flush timer, whose chain goes on while scans
  // remain; false for the extra flush a scan buffered offline asks for.
  bool chain = true;
  // As in CheckinResultMsg.
  std::optional<ClockComparison> clock = std::nullopt;
};

// The scan journal could not be written (the disk full, read-only): scans
// are sent without it. Told once, until a write succeeds again.
struct JournalFailedMsg {
  Error err;
};

struct FlushTickMsg {
  bool operator==(const FlushTickMsg&) const = default;
};
// The end of a card's five seconds; only the latest card's ends it.
struct ClearResultMsg {
  bool operator==(const ClearResultMsg&) const = default;
};
// The end of a card's first second, the least it stays up when the next
// attendee's card follows it.
struct CardHeldMsg {
  bool operator==(const CardHeldMsg&) const = default;
};
// kInputGap after a key typed into a code; only the latest key's ends the
// code, when nothing ended it before.
struct InputGapMsg {
  bool operator==(const InputGapMsg&) const = default;
};

using Msg = std::variant<KeyReadMsg,
                         tui::QuitMsg,
                         tui::WindowSizeMsg,
                         tui::SpinnerTickMsg,
                         CheckinResultMsg,
                         FlushResultMsg,
                         FlushTickMsg,
                         ClearResultMsg,
                         CardHeldMsg,
                         JournalFailedMsg,
                         InputGapMsg>;

// The messages a timer delivers: the spinner's turn, the flush chain's tick,
// the end of a result card, the end of its first second.
using TimerMsg =
    std::variant<tui::SpinnerTickMsg, FlushTickMsg, ClearResultMsg, CardHeldMsg, InputGapMsg>;

inline constexpr auto kFlushInterval = std::chrono::seconds(30);
inline constexpr auto kResultDuration = std::chrono::seconds(5);
inline constexpr auto kStartupFlushDelay = std::chrono::seconds(5);
// The least time a card stays up when the next attendee's card follows it.
inline constexpr auto kCardMinimum = std::chrono::seconds(1);
// The scans that may wait behind a check-in under way; one more is refused.
inline constexpr int kMaxWaiting = 16;
// What a refused scan's card says, in English (AttendeeTexts::queueFull).
inline constexpr const char* queueFullMessage = "Too many scans waiting - please scan again";
// A code is typed in well under a second: what was typed and then left
// this long is dropped, so that it never joins the next code.
inline constexpr auto kInputGap = std::chrono::seconds(5);
// What the card of a code with anything but digits in it says, in English
// (AttendeeTexts::unreadableCode).
inline constexpr const char* unreadableCodeMessage =
    "Tag could not be read: the reader must send decimal digits - please scan again";

enum class Severity { info, err };

// The effects an update asks for, as values.

// One line for the event log.
struct Log {
  Severity severity = Severity::info;
  std::string text;
  bool operator==(const Log&) const = default;
};
// Puts a scan just read in the journal, on disk, beside its sending: it
// leaves the journal once the server has it or the buffer keeps it, and a
// start after an unclean stop stores whatever is still there.
struct JournalScan {
  Scan scan;
  bool operator==(const JournalScan&) const = default;
};
// Sends the scan to the server; a failure to reach it stores the scan in
// the buffer instead.
struct CheckIn {
  Scan scan;
  bool operator==(const CheckIn&) const = default;
};
// Stores the scan in the buffer without trying the server (known offline).
struct BufferScan {
  Scan scan;
  bool operator==(const BufferScan&) const = default;
};
// Sends the buffered scans; chain: the flush of a flush timer (see
// FlushResultMsg::chain).
struct Flush {
  bool chain = true;
  bool operator==(const Flush&) const = default;
};
// Delivers the message once the delay has passed, counted from the update.
struct After {
  tui::Clock::duration delay{};
  TimerMsg message;
  bool operator==(const After&) const = default;
};
// Stores scans in the buffer before the run ends, on the loop's thread: the
// scan on the wire, unless the server's answer has begun to arrive (then
// the server has it), and those that waited to be sent, oldest first.
struct StoreWaiting {
  std::optional<Scan> onWire;
  std::vector<Scan> scans;
  bool operator==(const StoreWaiting&) const = default;
};
// Ends the run.
struct Quit {
  bool operator==(const Quit&) const = default;
};

using Effect =
    std::variant<Log, JournalScan, CheckIn, BufferScan, Flush, After, StoreWaiting, Quit>;
using Effects = std::vector<Effect>;

// A card that waits for the one shown to have had its first second.
struct DueCard {
  Outcome outcome;
  std::optional<Scan> scan;  // none for a card of no scan (refused)
};

struct Model {
  // The code being typed: what was typed since its first key, printable
  // characters only, until Enter, line feed or Tab ends it, or kInputGap
  // without a key drops it. It collects in every state, so a card never
  // swallows the start of the next code.
  std::string input;
  // A character other than a digit was typed into the code: it is refused
  // when it ends (input then keeps only its start, for the log).
  bool inputRefused = false;
  // The characters typed into the code, and the gap timers its keys (and
  // the ones before) armed that are still to come.
  int inputKeys = 0;
  int inputGapsPending = 0;
  // A check-in is under way: the spinner turns until its result comes.
  bool loading = false;
  // The scan of the check-in under way.
  std::optional<Scan> sending;
  // Scans typed while a check-in was under way, oldest first, at most
  // kMaxWaiting; the next one is sent as soon as the one under way ends.
  std::vector<Scan> waiting;
  // The outcome on the screen until ClearResultMsg; none while ready. While
  // a check-in is under way a card stays up only in its first second
  // (cardHeld); then the spinner of the latest scan shows.
  std::optional<Outcome> result;
  // The scan whose card shows; none for a card of no scan (refused).
  std::optional<Scan> shown;
  // The card shown is in its first second: a next card waits in dueCards.
  bool cardHeld = false;
  std::vector<DueCard> dueCards;
  // The cards' timers still to come: each card arms one of each, and all of
  // a kind are equally long, so the last to arrive is the latest card's.
  int clearsPending = 0;
  int holdsPending = 0;
  // The cards put up since start: each new card, even one like the card
  // before, is a new number (the door sounds once for each).
  std::uint64_t cardsShown = 0;
  // A reader's double reads ignored, and scans refused for a full queue,
  // since start.
  std::uint64_t duplicateReads = 0;
  std::uint64_t refusedScans = 0;
  tui::Spinner spinner = tui::Spinner::dot();
  int bufferCount = 0;
  // Known offline: set (to the wall time it happened, as the work's message
  // told it) when a check-in or a flush failed slowly, cleared when any
  // exchange gets an answer's head. Meanwhile a scan is buffered at once
  // instead of being sent.
  std::optional<std::chrono::system_clock::time_point> offlineSince;
  // A flush of this model is on the wire. There is never more than one; a
  // scan buffered offline meanwhile sets flushQueued, and the next flush
  // starts as soon as this one ends.
  bool flushing = false;
  bool flushQueued = false;
  // The log said that the system clock differs from the server's, and has
  // not yet said that they agree again.
  bool clockDiffers = false;
  int width = 0;
  int height = 0;
  // The terminal's font has the half-block glyphs that a large window's
  // block letters use; the Linux console's has only the full block.
  bool halfBlocks = true;
  // What the attendee reads, in the configured language.
  std::shared_ptr<const AttendeeTexts> texts = AttendeeTexts::english();
  // The attendee's name is shown on the screen and the panel; an event may
  // keep it from the queue behind.
  bool showNames = true;

  // The effects of the start.
  Effects init() const;
  std::pair<Model, Effects> update(const Msg& msg) const;
  std::string view() const;
};

// The model at start; pending is the number of scans the buffer already
// holds, which startup counts once.
Model newModel(int pending, tui::Spinner spinner = tui::Spinner::dot());

// The panel's picture for a model: a function of the state and the result.
PanelPicture panelPicture(const Model& m);

// The kiosk's state in one line for the service manager, as an operator
// sees it in `systemctl status`: "ready", "ready, 3 scans pending sync",
// "checking in, 1 scan pending sync", "offline since 21:04, 12 scans pending
// sync", "sending 40 buffered scans". A function of the model alone; the
// interpreter sends it whenever it changes.
std::string serviceStatus(const Model& m);

// ", 1 scan pending sync", ", 12 scans pending sync"; empty for none.
std::string pendingSync(int count);

// A moment as the local wall clock shows it, "21:04".
std::string hourMinute(std::chrono::system_clock::time_point t);

// The content's lines centred as a block in width x height cells.
std::string placeCentered(const std::string& content, int width, int height);

}  // namespace vantry
