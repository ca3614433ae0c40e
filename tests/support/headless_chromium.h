#pragma once
// A page opened in headless Chromium for the tests, driven over its DevTools protocol on a
// pair of pipes (--remote-debugging-pipe): no port is opened, nothing else can connect, and
// the browser ends when the pipes close. What the page did is recorded: every message on
// its console, every exception, every request beyond the page itself.
// POSIX only.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace client_robot::testing {

// The browser's command (chromium on PATH), or nullopt when there is none.
std::optional<std::filesystem::path> FindChromium();

struct PageVisit {
  // Console messages and log entries of level warning or error, and uncaught exceptions.
  std::vector<std::string> console_errors;
  // The URLs of the requests made other than for the page itself.
  std::vector<std::string> requests;
  // The page's text as shown (document.body.innerText).
  std::string text;
  // A screenshot of the whole page, 1 CSS pixel a pixel, as PNG bytes.
  std::string screenshot;
};

// Opens `page` (a local file) in a fresh headless Chromium with a profile of its own under
// `scratch`, waits for it to load, takes its text and a screenshot, and closes the browser.
// The browser is killed once `limit` has passed; the error says what failed, with the end
// of the browser's own standard error.
std::expected<PageVisit, std::string> VisitPage(
    const std::filesystem::path& chromium, const std::filesystem::path& page,
    const std::filesystem::path& scratch, std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace client_robot::testing
