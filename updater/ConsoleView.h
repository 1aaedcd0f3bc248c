#pragma once
// The updater's messages and progress on a text output (standard error in console mode): each
// new message on a line of its own, in the user's language; progress as one line redrawn in
// place with a bar and a percentage on a terminal, or as a line at each 10 % on a file or pipe.
// Failed writes are ignored: a closed or full output never stops the update. One thread.

#include <string>

#include "platform/Console.h"

namespace Velmora::Updater {

class ConsoleView {
public:
    static constexpr int kBarWidth = 30;

    // terminal: redraw the progress line in place (else: one line per 10 % step).
    ConsoleView(Platform::ConsoleOutput output, bool terminal);

    // Shows what changed: a new message (English, as the flow gives it; written translated),
    // then the progress (a fraction; negative: none known). showProgress false leaves the
    // progress out (a failure's message stands alone).
    void Show(const std::string& message, double progress, bool showProgress);
    // A line of its own (already in the user's language), after ending the progress line.
    void Say(const std::string& text);

    // "[#########---------------------]  30 %" for a fraction (clamped to 0..1).
    static std::string ProgressLine(double progress);

private:
    void EndProgressLine();
    void Write(const std::string& text);

    Platform::ConsoleOutput m_output;
    bool m_terminal;
    std::string m_message;
    bool m_lineOpen = false;
    int m_shownPercent = -1;  // terminal: the percentage on the redrawn line
    int m_shownStep = 0;      // file: the last 10 % step written
};

}  // namespace Velmora::Updater
