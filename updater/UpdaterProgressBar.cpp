#include "UpdaterProgressBar.h"

#include <algorithm>

namespace Velmora::Updater {

UpdaterProgressBar::UpdaterProgressBar(double& value) : juce::ProgressBar(value), m_value(value), m_drawn(value) {}

UpdaterProgressBar::~UpdaterProgressBar() = default;

juce::String UpdaterProgressBar::TextFor(double value) {
    if (!(value >= 0.0 && value <= 1.0)) return {};
    return juce::String(juce::roundToInt(value * 100.0)) + "%";
}

juce::Range<int> UpdaterProgressBar::BusyBlock(int width, double phase) {
    const int block = std::max(1, width / 4);
    const double clamped = std::clamp(phase, 0.0, 1.0);
    // From just left of the bar to just right of it: the block enters and leaves whole.
    const int start = static_cast<int>(clamped * (width + block)) - block;
    return juce::Range<int>(std::max(start, 0), std::min(start + block, width));
}

double UpdaterProgressBar::PhaseNow() {
    return static_cast<double>(juce::Time::getMillisecondCounter() % kSweepMs) / kSweepMs;
}

void UpdaterProgressBar::SetBusy(bool busy) {
    if (busy == m_busy) return;
    m_busy = busy;
    m_drawnBlock = {};
    repaint();
}

void UpdaterProgressBar::Refresh() {
    if (m_busy) {
        if (BusyBlock(getWidth(), PhaseNow()) != m_drawnBlock) repaint();
        return;
    }
    // Exact comparison on purpose: any new value is drawn, the same one never again.
    if (m_value == m_drawn) return;
    m_drawn = m_value;
    repaint();
}

void UpdaterProgressBar::paint(juce::Graphics& g) {
    m_drawn = m_value;
    if (!m_busy) {
        getLookAndFeel().drawProgressBar(g, *this, getWidth(), getHeight(), m_drawn, TextFor(m_drawn));
        return;
    }
    // The look and feel draws the empty bar; the block goes over it in the fill's colour.
    getLookAndFeel().drawProgressBar(g, *this, getWidth(), getHeight(), -1.0, {});
    m_drawnBlock = BusyBlock(getWidth(), PhaseNow());
    g.setColour(findColour(juce::ProgressBar::foregroundColourId, false));
    g.fillRect(m_drawnBlock.getStart(), 0, m_drawnBlock.getLength(), getHeight());
}

void UpdaterProgressBar::visibilityChanged() {}

}  // namespace Velmora::Updater
