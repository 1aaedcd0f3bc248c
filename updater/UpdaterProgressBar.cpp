#include "UpdaterProgressBar.h"

namespace Velmora::Updater {

UpdaterProgressBar::UpdaterProgressBar(double& value) : juce::ProgressBar(value), m_value(value), m_drawn(value) {}

UpdaterProgressBar::~UpdaterProgressBar() = default;

juce::String UpdaterProgressBar::TextFor(double value) {
    if (!(value >= 0.0 && value <= 1.0)) return {};
    return juce::String(juce::roundToInt(value * 100.0)) + "%";
}

void UpdaterProgressBar::Refresh() {
    // Exact comparison on purpose: any new value is drawn, the same one never again.
    if (m_value == m_drawn) return;
    m_drawn = m_value;
    repaint();
}

void UpdaterProgressBar::paint(juce::Graphics& g) {
    m_drawn = m_value;
    getLookAndFeel().drawProgressBar(g, *this, getWidth(), getHeight(), m_drawn, TextFor(m_drawn));
}

void UpdaterProgressBar::visibilityChanged() {}

}  // namespace Velmora::Updater
