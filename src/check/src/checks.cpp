// The checks of `-check` that ask the configuration and the network, and
// the order all of them run in.
#include "checks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "api/api.hpp"
#include "clock/utc.hpp"
#include "error/strprintf.hpp"
#include "scan_clock/scan_clock.hpp"

namespace vantry::check {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// A certificate that ends sooner than this is to be renewed before the event.
constexpr auto kCertificateWarning = std::chrono::days(14);

// There is no default case, so a compiler that warns about unhandled enumerators points at a new
// source without a text. The last return serves a value outside the enumerators.
const char* sourceText(PasswordSource source) {
  switch (source) {
    case PasswordSource::none:
      return "none";
    case PasswordSource::configFile:
      return "the configuration file";
    case PasswordSource::passwordFile:
      return "password_file";
    case PasswordSource::credential:
      return "systemd's credential";
  }
  return "";
}

}  // namespace

// --- The configuration ------------------------------------------------------

std::vector<Finding> checkConfig(Context& ctx) {
  Result<Config> loaded = loadConfig(ctx.configPath, ctx.host.lookup, false);
  if (!loaded) {
    bool missing = false;
    // The errno may sit on a cause below the outermost error, so the whole chain is searched.
    // ENOENT anywhere in it selects the advice to write the file over the advice to correct it.
    for (const Error* e = &loaded.error(); e != nullptr; e = e->cause()) {
      missing = missing || e->errnum() == ENOENT;
    }
    return {fail("config: " + loaded.error().message(),
                 missing ? "write it: /usr/share/doc/vantry-checkin/examples/config.yaml "
                           "shows every key"
                         : "correct it: the kiosk stops on this at start")};
  }
  // Set only after a successful load. The endpoint, server, sound and LED checks return no lines
  // while it is empty, so a configuration that does not load is reported once and not again by
  // each of them.
  ctx.config = std::move(loaded).value();
  const Config& cfg = *ctx.config;
  std::vector<Finding> out;
  out.push_back(ok(strprintf("config: %s loaded (endpoint %s, user %s, password from %s)",
                             ctx.configPath.c_str(), maskEndpoint(cfg.endpoint).c_str(),
                             cfg.username.c_str(), sourceText(cfg.passwordFrom))));
  if (cfg.passwordFrom == PasswordSource::none) {
    out.push_back(warn("password: none given, an empty one is sent",
                       "set password_file, or give the service the credential \"password\" "
                       "(LoadCredentialEncrypted=); run -check where the service's credential "
                       "is visible"));
  }
  // With a systemd credential in use the password did not come from this path, so its mode is not
  // looked at.
  if (!cfg.passwordPath.empty() && cfg.passwordFrom != PasswordSource::credential) {
    struct stat st {};
    // Only the read bit for others counts: 0644 warns, 0640 does not. A stat that fails adds no
    // line. The mask 07777 takes the file type off the printed mode, so 0100644 shows as 0644.
    if (::stat(cfg.passwordPath.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
      out.push_back(
          warn(strprintf("password: %s holds the password and any user may read it "
                         "(mode %04o)",
                         cfg.passwordPath.c_str(), static_cast<unsigned>(st.st_mode & 07777)),
               strprintf("chmod o-r %s (0640, group vantry-checkin)", cfg.passwordPath.c_str())));
    }
  }
  // The tls line of checkEndpoint says "see tls_skip_verify above" and means this finding, so the
  // configuration has to be checked before the endpoint.
  if (cfg.tlsSkipVerify) {
    out.push_back(
        warn("tls: tls_skip_verify is on: any server's certificate is accepted and "
             "anyone on the network may read the password and every chip code",
             "name the server's CA in ca_file, or pin its key in pinned_public_key, "
             "and turn tls_skip_verify off"));
  }
  return out;
}

// --- The endpoint -----------------------------------------------------------

namespace {

std::string certificateText(const ServerCertificate& cert) {
  std::string text = cert.subject.empty() ? "(no subject)" : cert.subject;
  if (!cert.issuer.empty()) {
    text += ", issued by " + cert.issuer;
  }
  return text;
}

}  // namespace

// One probe yields all the lines. p.stopped names the stage where it ended, and the tests below
// follow the stages in order: a stage that was passed adds its line and goes on, the one that
// stopped the probe adds a failure and returns. A new stage belongs at its place in that order.
std::vector<Finding> checkEndpoint(Context& ctx) {
  if (!ctx.config) {
    return {};
  }
  const Config& cfg = *ctx.config;
  const std::string shown = maskEndpoint(cfg.endpoint);
  // Kept in the context because checkServer reads the status and the date from this same probe and
  // makes no request of its own.
  ctx.probe = probeEndpoint(cfg, ctx.host.probe);
  const EndpointProbe& p = *ctx.probe;
  using Stopped = EndpointProbe::Stopped;
  std::vector<Finding> out;
  if (p.stopped == Stopped::endpoint) {
    return {fail("endpoint: " + shown + " can't be used: " + p.why,
                 "write it as https://HOST[:PORT]/PATH")};
  }
  if (p.stopped == Stopped::resolve) {
    return {fail("endpoint: the host name of " + shown + " does not resolve: " + p.why,
                 "check the host name, and the board's name servers (/etc/resolv.conf)")};
  }
  // The address can be empty even though the name resolved; the line then stays readable with "an
  // address".
  out.push_back(ok("endpoint: " + shown + " resolves to " +
                   (p.address.empty() ? std::string("an address") : p.address)));
  if (p.stopped == Stopped::connect) {
    out.push_back(fail("connection: none opens to " + shown + ": " + p.why,
                       "check that the server runs and listens there, and that the network and "
                       "its firewalls let the board through"));
    return out;
  }
  out.push_back(ok("connection: opens to " + p.address));
  // Plain http is a warning and not a failure, since check-ins can still work over it. None of the
  // certificate lines apply then.
  if (!p.https) {
    out.push_back(
        warn("tls: none, the endpoint is plain http: the password and every chip code "
             "travel unencrypted",
             "use an https endpoint"));
  } else if (p.stopped == Stopped::untrusted) {
    const std::string cert =
        p.certificate ? "the server's certificate (" + certificateText(*p.certificate) + ")"
                      : std::string("the server's certificate");
    // A certificate for another name is not mended by naming its CA.
    const bool otherName = p.why.find("subject name") != std::string::npos ||
                           p.why.find("does not match target host") != std::string::npos;
    // This first text names caFile and so fits only when one is configured. The name mismatch is
    // tested before the empty caFile, because with both true the advice to set ca_file would not
    // help.
    std::string todo = "ca_file " + cfg.caFile + " must hold the CA that issued it, in PEM";
    if (otherName) {
      todo = "write the endpoint with a host name the certificate names";
    } else if (cfg.caFile.empty()) {
      todo =
          "set ca_file to a PEM file of the CA that issued it (tls_skip_verify only as a last "
          "resort)";
    }
    out.push_back(fail("tls: " + cert + " is not trusted: " + p.why, todo));
    return out;
  } else if (p.stopped == Stopped::handshake) {
    // A timeout gets a text of its own, without p.why; any other handshake failure quotes the
    // reason.
    out.push_back(fail(p.timedOut ? "tls: no handshake with " + p.address + " within the time limit"
                                  : "tls: the handshake with " + p.address + " failed: " + p.why,
                       "check that the endpoint's port speaks https and that the server answers"));
    return out;
  } else {
    // Stops that lie further on, such as pin and answer, come through here as well, so a failed
    // pin is reported below a tls line that says how the certificate was judged.
    std::string trusted = cfg.tlsSkipVerify ? "tls: not verified (tls_skip_verify)"
                          : cfg.caFile.empty()
                              ? "tls: certificate verified by the system's CAs"
                              : "tls: certificate verified by ca_file " + cfg.caFile;
    if (p.certificate) {
      trusted += " (" + certificateText(*p.certificate) + ")";
    }
    // With verification off, even a completed handshake proves nothing about the server, so the
    // line is a warning.
    out.push_back(cfg.tlsSkipVerify ? warn(trusted, "see tls_skip_verify above") : ok(trusted));
    if (p.certificate && p.certificate->expires) {
      // The limits below compare the exact time left; the rounded days are for the text alone.
      // With 13 days and 20 hours left, (1195200 + 43200) / 86400 gives 14, and the line still
      // warns because the time left is under 14 days.
      const auto left = *p.certificate->expires - ctx.host.clocks.wall();
      // Whole days, rounded: a certificate issued for 30 days shows 30.
      const long long days = (duration_cast<seconds>(left).count() + 43200) / 86400;
      const std::string when = clock::utcSeconds(*p.certificate->expires);
      // Tested before the 14 days, as a negative rest would pass that test too and come out as a
      // mere warning. With tls_skip_verify on, an expired certificate can get this far.
      if (left <= std::chrono::system_clock::duration::zero()) {
        out.push_back(fail("certificate: expired at " + when, "renew the server's certificate"));
      } else if (left < kCertificateWarning) {
        out.push_back(warn(strprintf("certificate: expires in %lld days (%s)", days, when.c_str()),
                           "renew the server's certificate before the event"));
      } else {
        out.push_back(ok(strprintf("certificate: expires in %lld days (%s)", days, when.c_str())));
      }
    }
  }
  if (!cfg.pinnedPublicKey.empty()) {
    // The probe went no further than the pin, so checkServer adds nothing after this failure.
    if (p.stopped == Stopped::pin) {
      out.push_back(fail("pin: the server's public key matches no pin of pinned_public_key",
                         "pin the key the server has now (see PINNING in man vantry-checkin), "
                         "or check that this is the right server"));
      return out;
    }
    if (p.stopped == Stopped::none || p.stopped == Stopped::answer) {
      out.push_back(ok("pin: the server's public key matches pinned_public_key"));
    }
  }
  return out;
}

// --- The server's answer ----------------------------------------------------

std::vector<Finding> checkServer(Context& ctx) {
  // checkEndpoint fills ctx.probe, and only when there is a configuration. Without either there is
  // nothing to judge, and the cause already has its line.
  if (!ctx.config || !ctx.probe) {
    return {};
  }
  const EndpointProbe& p = *ctx.probe;
  if (p.stopped == EndpointProbe::Stopped::answer) {
    return {fail(p.timedOut ? "server: no answer to a HEAD within the time limit"
                            : "server: no answer to a HEAD: " + p.why,
                 "check that the server's application runs behind that address")};
  }
  // Any other stop came before the server could answer and was reported by checkEndpoint; a second
  // line here would only repeat it.
  if (p.stopped != EndpointProbe::Stopped::none) {
    return {};
  }
  std::vector<Finding> out;
  // Any status below 500 shows that the server is there. A 405 from an application that takes only
  // POST is therefore fine here, and a 401 gets its own failure below.
  if (p.status >= 500) {
    out.push_back(warn(strprintf("server: answers a HEAD with %ld", p.status),
                       "the server reports a fault of its own: check its logs"));
  } else {
    out.push_back(ok(strprintf("server: answers a HEAD with %ld", p.status)));
  }
  if (p.status == 401) {
    out.push_back(fail("credentials: refused (401) for user " + ctx.config->username,
                       "check username and the password (password, password_file or the "
                       "credential)"));
  } else {
    // Worded "not refused" because a status other than 401 does not prove that the password was
    // looked at: a 404 or a 500 leads here as well.
    out.push_back(ok("credentials: not refused"));
  }
  if (!p.date) {
    out.push_back(warn("server clock: the answer has no Date",
                       "without it the kiosk can't correct scan times by the server's clock"));
  } else {
    // The local clock minus the server's: 12:00:10.4 here against a Date of 12:00:00 gives 10 s,
    // and a positive value means the system clock is ahead. An offset of exactly the tolerance
    // still agrees.
    const auto off = std::chrono::round<seconds>(ctx.host.clocks.wall() - *p.date);
    if (off > kClockTolerance || off < -kClockTolerance) {
      // spanText drops the sign, so the direction is put into words from off.count().
      out.push_back(warn(strprintf("server clock: the system clock is %s %s the server's (%s)",
                                   spanText(off).c_str(), off.count() > 0 ? "ahead of" : "behind",
                                   clock::utcSeconds(*p.date).c_str()),
                         "set the system clock, or let a time service keep it (timedatectl "
                         "set-ntp true)"));
    } else {
      out.push_back(ok("server clock: agrees with the system clock"));
    }
  }
  return out;
}

// --- The system clock -------------------------------------------------------

std::vector<Finding> checkClock(Context& ctx) {
  // Needs neither the configuration nor the probe, so this line appears even when the checks
  // before it found nothing to work with.
  const std::string now = clock::utcSeconds(ctx.host.clocks.wall());
  if (ctx.host.clocks.synchronised()) {
    return {ok("clock: synchronised (" + now + ")")};
  }
  // Boards without a time service say this of a right clock too: worth a
  // look, no failure.
  return {warn("clock: the kernel does not report the system clock synchronised (" + now + ")",
               "let a time service keep it (timedatectl set-ntp true); meanwhile the kiosk takes "
               "the server's clock for buffered scans")};
}

// The order carries data: config fills ctx.config, endpoint needs it and fills ctx.probe, and
// server needs both. With server ahead of endpoint, its check would return no lines and the run
// could still end with 0.
std::vector<DoorCheck> doorChecks() {
  return {
      {"config", checkConfig}, {"endpoint", checkEndpoint}, {"server", checkServer},
      {"clock", checkClock},   {"buffer", checkBuffer},     {"log", checkEventLog},
      {"panel", checkPanel},   {"sound", checkSound},       {"leds", checkLeds},
  };
}

}  // namespace vantry::check
