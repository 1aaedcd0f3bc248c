// The panel's layout, visibility and callbacks, and the look and feel's progress bar, drawn into
// real images with JUCE's software renderer.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "UpdaterLookAndFeel.h"
#include "UpdaterPanel.h"
#include "UpdaterProgressBar.h"

namespace {

using Velmora::Updater::UpdaterLookAndFeel;
using Velmora::Updater::UpdaterPanel;
using Velmora::Updater::UpdaterProgressBar;

// Draws the look and feel's progress bar into blank images and drives a panel through its setters,
// bounds and button handler, with no window on screen. Drawing is judged by counting the pixels of
// a row that match a colour exactly, while layout, visibility and callbacks are read back from the
// panel's child components. Every test relies on the JUCE start-up that the fixture holds for the
// whole suite. Tests that set their own look and feel declare it before the component that uses it
// and detach it at the end, because a component only points to it.
class UpdaterGuiTest : public ::testing::Test {
protected:
    // Runs once before the first test: JUCE's components need its GUI subsystem and message
    // manager to exist before they are created.
    static void SetUpTestSuite() { s_juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    // Shuts JUCE down while the program is still running; left to the static pointer's own
    // destructor, it would happen during static destruction, after main.
    static void TearDownTestSuite() { s_juce.reset(); }

    // Static because GoogleTest builds a new fixture object for each test, while this must outlive
    // them all.
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> s_juce;
};

// Fully opaque, so a filled pixel keeps exactly this value and can be compared without tolerance.
const juce::Colour kForeground(0xFFADD8E6);

// Number of pixels in row `y` of `image` that have exactly `colour`.
int CountInRow(const juce::Image& image, int y, juce::Colour colour) {
    int count = 0;
    for (int x = 0; x < image.getWidth(); ++x) {
        // Exact equality leaves out blended pixels, such as the smoothed edges of glyphs.
        if (image.getPixelAt(x, y).getARGB() == colour.getARGB()) ++count;
    }
    return count;
}

TEST_F(UpdaterGuiTest, ProgressBarFillsFromTheLeftClampedToTheBar) {
    UpdaterLookAndFeel lookAndFeel;
    lookAndFeel.setColour(juce::ProgressBar::foregroundColourId, kForeground);
    const juce::Colour background = lookAndFeel.findColour(juce::ProgressBar::backgroundColourId);
    // With equal colours the fill could not be told from the background, and the sums to 280 below
    // would count pixels twice.
    ASSERT_NE(background.getARGB(), kForeground.getARGB());

    // The bar keeps a reference to this variable, so it must be declared first; the progress under
    // test is passed straight to drawProgressBar instead.
    double unused = 0.0;
    juce::ProgressBar bar(unused);
    bar.setLookAndFeel(&lookAndFeel);
    bar.setBounds(0, 0, 280, 30);

    struct Case {
        double progress;
        // Expected columns, truncated and not rounded: 0.999 * 280 = 279.72 gives 279, so only a
        // finished job fills the bar. 1.5 would give 420 and is held at 280; NaN counts as nothing
        // done.
        int filled;
    };
    const Case cases[] = {
        {0.5, 140},  {1.5, 280}, {-1.0, 0}, {0.0, 0}, {1.0, 280},
        {0.999, 279}, {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 280},
    };
    for (const Case& c : cases) {
        // A new cleared image for each case, so no fill from the case before can be counted.
        juce::Image image(juce::Image::ARGB, 280, 30, true);
        {
            // The inner scope ends the drawing context before any pixel is read.
            juce::Graphics g(image);
            // The empty text keeps glyphs out of row 15, where they would upset the counts.
            lookAndFeel.drawProgressBar(g, bar, 280, 30, c.progress, juce::String());
        }
        // The top, middle and bottom rows together show that the fill takes the full height, with
        // square corners.
        for (int y : {0, 15, 29}) {
            EXPECT_EQ(CountInRow(image, y, kForeground), c.filled)
                << "progress " << c.progress << ", row " << y;
            // Fill and background must add up to the whole width, so a blended column at their
            // border would fail: for 0.999 that is 279 + 1.
            EXPECT_EQ(CountInRow(image, y, background.withAlpha(1.0f)) + c.filled, 280)
                << "the rest of the bar shows the background, progress " << c.progress;
        }
        // The fill starts at the left edge.
        if (c.filled > 0) {
            EXPECT_EQ(image.getPixelAt(0, 15).getARGB(), kForeground.getARGB());
        }
    }
    bar.setLookAndFeel(nullptr);
}

TEST_F(UpdaterGuiTest, ProgressTextUsesTheContrastingColour) {
    UpdaterLookAndFeel lookAndFeel;
    lookAndFeel.setColour(juce::ProgressBar::foregroundColourId, kForeground);
    const juce::Colour background = lookAndFeel.findColour(juce::ProgressBar::backgroundColourId);
    // Chosen against both colours because text on a half-full bar can lie over the fill and the
    // background at once.
    const juce::Colour text = juce::Colour::contrasting(background, kForeground);

    double unused = 0.0;
    juce::ProgressBar bar(unused);
    bar.setLookAndFeel(&lookAndFeel);

    auto render = [&](const juce::String& shown) {
        juce::Image image(juce::Image::ARGB, 280, 30, true);
        juce::Graphics g(image);
        lookAndFeel.drawProgressBar(g, bar, 280, 30, 0.5, shown);
        return image;
    };
    auto textPixels = [&](const juce::Image& image) {
        int count = 0;
        for (int y = 0; y < 30; ++y) count += CountInRow(image, y, text);
        return count;
    };
    // The baseline: without text nothing has this colour, so the pixels counted next can only come
    // from glyphs.
    EXPECT_EQ(textPixels(render({})), 0);
    EXPECT_GT(textPixels(render("50%")), 20) << "the percentage is drawn in the contrasting colour";
    bar.setLookAndFeel(nullptr);
}

TEST_F(UpdaterGuiTest, LayoutFollowsThePanelSize) {
    UpdaterPanel panel("main", nullptr, nullptr);

    struct Case {
        // The odd size 301x101 pins the rounding: the label's height is 101 / 2 = 50, the bar
        // takes the extra column, and the buttons stay where they were.
        int w, h;
        juce::Rectangle<int> label, bar, launch, quit;
    };
    const Case cases[] = {
        {300, 100, {0, 0, 300, 50}, {10, 45, 280, 30}, {20, 51, 110, 24}, {170, 51, 110, 24}},
        {300, 40, {0, 0, 300, 20}, {10, 10, 280, 20}, {20, 6, 110, 24}, {170, 6, 110, 24}},
        {301, 101, {0, 0, 301, 50}, {10, 45, 281, 30}, {20, 51, 110, 24}, {170, 51, 110, 24}},
    };
    for (const Case& c : cases) {
        // One panel is resized through all the cases, so each layout must come from the current
        // size and not from the one before.
        panel.setBounds(0, 0, c.w, c.h);
        EXPECT_EQ(panel.MessageLabel().getBounds(), c.label) << c.w << "x" << c.h;
        EXPECT_EQ(panel.ProgressBarComponent().getBounds(), c.bar) << c.w << "x" << c.h;
        EXPECT_EQ(panel.LaunchButton().getBounds(), c.launch) << c.w << "x" << c.h;
        EXPECT_EQ(panel.QuitButton().getBounds(), c.quit) << c.w << "x" << c.h;
    }
}

TEST_F(UpdaterGuiTest, AFailureShowsItsReasonUnderTheMessageAndQuitAlone) {
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.setBounds(0, 0, 300, 100);
    EXPECT_FALSE(panel.ReasonLabel().isVisible());
    panel.SetMessage("Update failed.");
    panel.ShowFailure("Checksum or signature is wrong.");
    EXPECT_EQ(panel.GetReason(), "Checksum or signature is wrong.");
    EXPECT_TRUE(panel.MessageLabel().isVisible());
    EXPECT_TRUE(panel.ReasonLabel().isVisible());
    EXPECT_TRUE(panel.QuitButton().isVisible());
    EXPECT_FALSE(panel.LaunchButton().isVisible());
    EXPECT_FALSE(panel.ProgressBarComponent().isVisible());
    // Nothing resized the panel since its bounds were set, so ShowFailure itself must lay it out
    // again: the message shrinks from 50 to 28 rows to make room for the reason.
    EXPECT_EQ(panel.MessageLabel().getBounds(), juce::Rectangle<int>(0, 0, 300, 28));
    EXPECT_EQ(panel.ReasonLabel().getBounds(), juce::Rectangle<int>(0, 26, 300, 22));
    // Centred now that it stands alone: (300 - 110) / 2 = 95.
    EXPECT_EQ(panel.QuitButton().getBounds(), juce::Rectangle<int>(95, 60, 110, 24)) << "in the middle";
    EXPECT_EQ(panel.ReasonLabel().getFont().getHeight(), UpdaterPanel::kReasonFontHeight);
}

TEST_F(UpdaterGuiTest, ABusyBarSweepsABlockAcrossItselfAndShowsNoFigure) {
    struct Case {
        // The block's right edge is phase * 350 and its left edge 70 less, both cut to 0..280.
        // Phase 0.5 gives 175 and 105; 0.9 gives 315, cut to 280, and 245. Phases outside 0..1 act
        // as the nearer end, where the block is empty.
        double phase;
        int start, end;
    };
    // A quarter of 280 (70) from just left of the bar to just right of it (350 columns).
    const Case cases[] = {{0.0, 0, 0}, {0.1, 0, 35}, {0.2, 0, 70}, {0.5, 105, 175}, {0.9, 245, 280}, {1.0, 280, 280},
                          {-1.0, 0, 0}, {2.0, 280, 280}};
    for (const Case& c : cases) {
        const juce::Range<int> block = UpdaterProgressBar::BusyBlock(280, c.phase);
        EXPECT_EQ(block.getStart(), c.start) << c.phase;
        EXPECT_EQ(block.getEnd(), c.end) << c.phase;
    }

    UpdaterLookAndFeel lookAndFeel;
    lookAndFeel.setColour(juce::ProgressBar::foregroundColourId, kForeground);
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.setLookAndFeel(&lookAndFeel);
    panel.setBounds(0, 0, 300, 100);
    // This value draws neither fill nor percentage, so foreground pixels on the bar can only be
    // the busy block.
    panel.SetProgress(-1.0);
    panel.SetBusy(true);
    EXPECT_TRUE(panel.ProgressBarComponent().Busy());
    // Row 60 crosses the bar: the block is there (a part of it, whatever the moment), no figure.
    int filled = 0;
    // At the very ends of a sweep the block has no visible column, so an empty snapshot is tried
    // again a quarter of a sweep later.
    for (int attempt = 0; attempt < 3 && filled == 0; ++attempt) {
        const juce::Image image = panel.createComponentSnapshot(panel.getLocalBounds(), true, 1.0f);
        filled = CountInRow(image, 60, kForeground);
        if (filled == 0) juce::Thread::sleep(UpdaterProgressBar::kSweepMs / 4);
    }
    EXPECT_GT(filled, 0);
    // The block is at most a quarter of the bar, 280 / 4 = 70, and less while it enters or leaves.
    EXPECT_LE(filled, 70);
    panel.SetBusy(false);
    const juce::Image idle = panel.createComponentSnapshot(panel.getLocalBounds(), true, 1.0f);
    EXPECT_EQ(CountInRow(idle, 60, kForeground), 0) << "not busy: the empty bar again";
    panel.setLookAndFeel(nullptr);
}

TEST_F(UpdaterGuiTest, ButtonsStayHiddenUntilShownThenReplaceTheBar) {
    UpdaterPanel panel("main", nullptr, nullptr);
    EXPECT_EQ(panel.getName(), "main");
    EXPECT_EQ(panel.MessageLabel().getName(), "message");
    EXPECT_EQ(panel.GetMessage(), "");
    EXPECT_EQ(panel.GetProgress(), 0.0);
    EXPECT_EQ(panel.MessageLabel().getJustificationType(), juce::Justification::centred);
    EXPECT_EQ(panel.LaunchButton().getButtonText(), "Launch Installer");
    EXPECT_EQ(panel.QuitButton().getButtonText(), "Quit");

    EXPECT_TRUE(panel.MessageLabel().isVisible());
    EXPECT_TRUE(panel.ProgressBarComponent().isVisible());
    EXPECT_FALSE(panel.LaunchButton().isVisible());
    EXPECT_FALSE(panel.QuitButton().isVisible());

    panel.SetMessage("Install failed.");
    panel.ShowButtons();
    EXPECT_EQ(panel.GetMessage(), "Install failed.");
    EXPECT_TRUE(panel.MessageLabel().isVisible());
    // The buttons lie over the bar's area, so the two must not be visible together.
    EXPECT_FALSE(panel.ProgressBarComponent().isVisible());
    EXPECT_TRUE(panel.LaunchButton().isVisible());
    EXPECT_TRUE(panel.QuitButton().isVisible());

    // The accented letter takes two bytes in UTF-8; reading each byte as a character would return
    // a different text.
    panel.SetMessage(u8"Mise \u00e0 jour");
    EXPECT_EQ(panel.GetMessage(), u8"Mise \u00e0 jour") << "messages keep their UTF-8 text";
}

TEST_F(UpdaterGuiTest, EachButtonCallsItsOwnCallbackAndEmptyCallbacksDoNothing) {
    int launches = 0;
    int quits = 0;
    UpdaterPanel panel("main", [&] { ++launches; }, [&] { ++quits; });
    // Calling the listener method directly runs the callback before the next line, with no message
    // loop or real mouse click.
    panel.buttonClicked(&panel.LaunchButton());
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 0);
    panel.buttonClicked(&panel.QuitButton());
    panel.buttonClicked(&panel.QuitButton());
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 2);

    juce::TextButton stranger("Other");
    panel.buttonClicked(&stranger);
    EXPECT_EQ(launches + quits, 3) << "a button that is not the panel's calls nothing";

    // Both spellings of an empty callback are covered. Calling an empty std::function throws, so
    // the clicks below pass only if the panel checks first.
    UpdaterPanel silent("main", nullptr, {});
    silent.buttonClicked(&silent.LaunchButton());
    silent.buttonClicked(&silent.QuitButton());
}

TEST_F(UpdaterGuiTest, PanelRendersMessageAndEmptyBarWithTheLookAndFeel) {
    UpdaterLookAndFeel lookAndFeel;
    lookAndFeel.setColour(juce::ProgressBar::foregroundColourId, kForeground);
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.setLookAndFeel(&lookAndFeel);
    panel.setBounds(0, 0, 300, 100);
    panel.SetMessage("Install in progress...");
    panel.SetProgress(-1.0);

    const juce::Image image = panel.createComponentSnapshot(panel.getLocalBounds(), true, 1.0f);
    const juce::Colour background = lookAndFeel.findColour(juce::ProgressBar::backgroundColourId);
    // Row 60 crosses the bar (y 45..74): background only, no fill, at x 10..289.
    EXPECT_EQ(CountInRow(image, 60, kForeground), 0);
    EXPECT_GE(CountInRow(image, 60, background), 200);
    // Some text is drawn in the upper half.
    int dark = 0;
    // The alpha test matters because an unpainted, transparent pixel has brightness 0 and would
    // count as dark.
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 300; ++x)
            if (image.getPixelAt(x, y).getAlpha() > 0 && image.getPixelAt(x, y).getBrightness() < 0.5f) ++dark;
    EXPECT_GT(dark, 20) << "the message is visible";
    panel.setLookAndFeel(nullptr);
}

TEST_F(UpdaterGuiTest, BarDrawsEachNewValueAtOnceWithItsPercentage) {
    struct TextCase {
        double value;
        const char* text;
    };
    const TextCase texts[] = {{0.0, "0%"}, {0.494, "49%"}, {0.5, "50%"}, {1.0, "100%"},
                              {-1.0, ""}, {1.5, ""}, {std::numeric_limits<double>::quiet_NaN(), ""}};
    // Out-of-range values get no text at all, unlike the fill, which is clamped: 1.5 draws a full
    // bar but no figure.
    for (const TextCase& c : texts) EXPECT_EQ(UpdaterProgressBar::TextFor(c.value), c.text) << c.value;

    // No timer moves the bar toward its value: a snapshot right after the change shows it.
    UpdaterLookAndFeel lookAndFeel;
    lookAndFeel.setColour(juce::ProgressBar::foregroundColourId, kForeground);
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.setLookAndFeel(&lookAndFeel);
    panel.setBounds(0, 0, 300, 100);
    // The repeated 0.75 checks that setting the same value keeps the fill, and 0.1 that the bar
    // can also shrink, from 210 columns to 28.
    for (const double value : {0.25, 0.75, 0.75, 0.1}) {
        panel.SetProgress(value);
        const juce::Image image = panel.createComponentSnapshot(panel.getLocalBounds(), true, 1.0f);
        // Row 47 is in the bar (y 45..74) above its text: the fill is 280 * value wide.
        EXPECT_NEAR(CountInRow(image, 47, kForeground), static_cast<int>(280 * value), 1) << value;
    }
    panel.setLookAndFeel(nullptr);
}

}  // namespace
