#include "ConsoleView.h"

#include <cmath>

#include "Translation.h"

namespace Velmora::Updater {

namespace {

int Percent(double progress) {
    if (!(progress > 0.0)) return 0;  // also NaN
    if (progress >= 1.0) return 100;
    // The small allowance keeps 0.35 at 35 % whatever the rounding of the product.
    return static_cast<int>(std::floor(progress * 100.0 + 1e-9));
}

std::string PercentText(int percent) {
    std::string text = std::to_string(percent);
    return std::string(3 - text.size(), ' ') + text + " %";
}

}  // namespace

ConsoleView::ConsoleView(Platform::ConsoleOutput output, bool terminal) : m_output(output), m_terminal(terminal) {}

std::string ConsoleView::ProgressLine(double progress) {
    const int percent = Percent(progress);
    const int filled = percent * kBarWidth / 100;
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] " + PercentText(percent);
}

void ConsoleView::Show(const std::string& message, double progress, bool showProgress) {
    if (message != m_message) {
        EndProgressLine();
        m_message = message;
        m_shownPercent = -1;
        m_shownStep = 0;
        if (!message.empty()) Write(Translation::ForConsole(message.c_str()) + "\n");
    }
    if (!showProgress || progress < 0.0) return;

    const int percent = Percent(progress);
    if (m_terminal) {
        // Only a changed figure is drawn again: a stalled download costs no output.
        if (percent == m_shownPercent) return;
        m_shownPercent = percent;
        Write("\r" + ProgressLine(progress));
        m_lineOpen = true;
        return;
    }
    // A resume goes back a little; the steps already written stay written.
    while (m_shownStep + 10 <= percent) {
        m_shownStep += 10;
        // TRANSLATORS: %s is the figure, as in " 10 %" (a line at each tenth of the download).
        Write(Translation::ForConsole("Progress: %s", PercentText(m_shownStep)) + "\n");
    }
}

void ConsoleView::Say(const std::string& text) {
    EndProgressLine();
    Write(text + "\n");
}

void ConsoleView::EndProgressLine() {
    if (!m_lineOpen) return;
    m_lineOpen = false;
    Write("\n");
}

void ConsoleView::Write(const std::string& text) {
    // A write that fails (closed pipe, full disk) is dropped: the update goes on without it.
    m_output.Write(text);
}

}  // namespace Velmora::Updater
