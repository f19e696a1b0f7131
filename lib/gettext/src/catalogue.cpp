/*
 * Fetches translations through libintl while the process is briefly switched to the wanted
 * language. lookUp checks that the file exists, binds the domain, enters a LookupScope, reads the
 * header for the plural rule and then asks for each message. The plural rule must be known before
 * the messages, since it decides how many forms to request. The scope's destructor restores locale
 * and LANGUAGE on each way out, errors included.
 */
#include "gettext/catalogue.hpp"

#include <libintl.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <optional>

namespace vantry::gettext {

namespace {

// The process's messages locale and LANGUAGE switched for one lookup, and
// put back when it ends.
class LookupScope {
 public:
  LookupScope() {
    // Both values are copied, since the returned pointers may not survive the later setenv and
    // setlocale calls.
    if (const char* language = std::getenv("LANGUAGE")) {
      language_ = language;
    }
    if (const char* locale = std::setlocale(LC_MESSAGES, nullptr)) {
      locale_ = locale;
    }
  }
  ~LookupScope() {
    if (language_) {
      ::setenv("LANGUAGE", language_->c_str(), 1);
    } else {
      ::unsetenv("LANGUAGE");
    }
    std::setlocale(LC_MESSAGES, locale_.c_str());
  }
  LookupScope(const LookupScope&) = delete;
  LookupScope& operator=(const LookupScope&) = delete;

  // glibc reads LANGUAGE only under a locale other than "C"; "C.UTF-8" is
  // on every Debian system and keeps the rest as in "C".
  Status enter(const std::string& language) {
    // The locale is switched first, so a failure here leaves LANGUAGE unchanged.
    if (std::setlocale(LC_MESSAGES, "C.UTF-8") == nullptr) {
      return Error("the locale C.UTF-8 is not installed");
    }
    ::setenv("LANGUAGE", language.c_str(), 1);
    return {};
  }

 private:
  // Empty optional means LANGUAGE was not set, which is restored by unsetting it rather than by
  // storing an empty string.
  std::optional<std::string> language_;
  std::string locale_ = "C";
};

// The key of a message with a context, as msgfmt stores it.
std::string key(const Message& m) {
  return m.context.empty() ? m.id : m.context + '\x04' + m.id;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The line "Plural-Forms: ..." of a header, without its name.
std::string_view headerField(std::string_view header, std::string_view name) {
  for (std::size_t at = 0; at < header.size();) {
    // A last line without a newline ends at the header's size.
    const std::size_t end = std::min(header.find('\n', at), header.size());
    const std::string_view line = header.substr(at, end - at);
    // The strict size comparison keeps the index of the ':' test inside the line.
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      return line.substr(name.size() + 1);
    }
    at = end + 1;
  }
  return {};
}

// The smallest count that takes form i, if one up to 1000 does.
std::optional<unsigned long> countFor(const PluralRule& rule, unsigned long i) {
  // For the rule n != 1, form 0 is found at n = 1 and form 1 at n = 0.
  for (unsigned long n = 0; n <= 1000; ++n) {
    if (rule.index(n) == i) {
      return n;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string cataloguePath(const std::string& dir,
                          const std::string& domain,
                          const std::string& language) {
  return dir + "/" + language + "/LC_MESSAGES/" + domain + ".mo";
}

Result<Catalogue> lookUp(const std::string& dir,
                         const std::string& domain,
                         const std::string& language,
                         const std::vector<Message>& messages) {
  const std::string path = cataloguePath(dir, domain, language);
  // gettext answers a missing catalogue by handing back the id, so the file is checked for here to
  // get a real error.
  if (!exists(path)) {
    return Error("no catalogue " + path);
  }
  // The binding belongs to the process and is not undone by LookupScope.
  if (::bindtextdomain(domain.c_str(), dir.c_str()) == nullptr ||
      ::bind_textdomain_codeset(domain.c_str(), "UTF-8") == nullptr) {
    return Error("binding the catalogue of " + domain + " in " + dir + " failed");
  }
  LookupScope scope;
  TRY(scope.enter(language));

  Catalogue out;
  out.header = ::dgettext(domain.c_str(), "");
  // The empty id yields the header; getting the empty id back means that no header was found.
  if (out.header.empty()) {
    return Error("catalogue " + path + " could not be read");
  }
  // A header without this field keeps the default two-form rule.
  if (const std::string_view forms = headerField(out.header, "Plural-Forms"); !forms.empty()) {
    Result<PluralRule> rule = PluralRule::parse(forms);
    if (!rule) {
      return Error::wrap("catalogue " + path, rule.error());
    }
    out.plural = rule.value();
  }
  for (const Message& m : messages) {
    const std::string id = key(m);
    std::vector<std::string> texts;
    if (m.idPlural.empty()) {
      const char* found = ::dgettext(domain.c_str(), id.c_str());
      // Compares pointers, not text: gettext returns its own argument when it finds nothing, so a
      // translation spelled like the id still counts as one.
      if (found == id.c_str()) {
        out.untranslated.push_back(m.id);
        // m.id rather than found, which would carry the context prefix.
        texts.push_back(m.id);
      } else {
        texts.emplace_back(found);
      }
    } else {
      for (unsigned long i = 0; i < out.plural.forms(); ++i) {
        // dngettext takes a count, not a form number, so a count that selects form i is looked up
        // first.
        const std::optional<unsigned long> n = countFor(out.plural, i);
        const char* found = ::dngettext(domain.c_str(), id.c_str(), m.idPlural.c_str(), n ? *n : i);
        if (found == id.c_str() || found == m.idPlural.c_str()) {
          // Lists the message once, not once per form.
          if (i == 0) {
            out.untranslated.push_back(m.id);
          }
          texts.push_back(found == id.c_str() ? m.id : m.idPlural);
        } else {
          texts.emplace_back(found);
        }
      }
    }
    out.texts.push_back(std::move(texts));
  }
  return out;
}

}  // namespace vantry::gettext
