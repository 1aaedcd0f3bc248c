// The real window in German and Japanese under X: what the `updater` binary shows while it
// downloads and after a failed installation is compared, pixel for pixel, with the panel drawn
// in this process from the same catalogs with the same look and feel, whose every glyph and
// width WindowLanguagesTest checks. So the screen shows every character with a glyph of its own
// and nothing cut off; and the Japanese window draws its text as large as the German one (the
// figures on the bar as tall).

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <boost/filesystem.hpp>
#include <memory>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "Translation.h"
#include "UpdateFlow.h"
#include "UpdaterLookAndFeel.h"
#include "UpdaterPanel.h"
#include "UpdaterRunFixture.h"
#include "UpdaterWindow.h"
#include "support/TestDisplay.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/UpdaterProcess.h"

namespace {

namespace fs = boost::filesystem;
using Velmora::TestSupport::RangedAnswer;
using Velmora::TestSupport::Shell;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::WaitFor;
using Velmora::TestSupport::WaitForWindow;
using Velmora::Updater::Translation;
using Velmora::Updater::UpdateFlow;
using Velmora::Updater::UpdaterLookAndFeel;
using Velmora::Updater::UpdaterPanel;
using Velmora::Updater::UpdaterWindow;

const int kRunTimeoutMs = 90000;
const juce::Colour kWindowBackground(0xFFD3D3D3);

// The rows of `region` that hold dark pixels (text): their first and last, as a range (empty
// when there is none).
juce::Range<int> InkRows(const juce::Image& image, juce::Rectangle<int> region) {
    int first = -1;
    int last = -1;
    for (int y = region.getY(); y < region.getBottom() && y < image.getHeight(); ++y) {
        for (int x = region.getX(); x < region.getRight() && x < image.getWidth(); ++x) {
            if (image.getPixelAt(x, y).getBrightness() < 0.45f) {
                if (first < 0) first = y;
                last = y;
                break;
            }
        }
    }
    return first < 0 ? juce::Range<int>() : juce::Range<int>(first, last + 1);
}

// Pixels of `region` whose colour differs between the two images by more than the last bit or
// two of antialiasing, and the largest difference of a channel.
struct Difference {
    int pixels = 0;
    int largest = 0;
};

Difference Compare(const juce::Image& shot, const juce::Image& expected, juce::Rectangle<int> region) {
    Difference difference;
    if (shot.getWidth() < region.getRight() || shot.getHeight() < region.getBottom()) {
        difference.pixels = region.getWidth() * region.getHeight();
        return difference;
    }
    for (int y = region.getY(); y < region.getBottom(); ++y) {
        for (int x = region.getX(); x < region.getRight(); ++x) {
            const juce::Colour a = shot.getPixelAt(x, y);
            const juce::Colour b = expected.getPixelAt(x, y);
            const int channel = std::max({std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                                          std::abs(a.getBlue() - b.getBlue())});
            difference.largest = std::max(difference.largest, channel);
            if (channel > 2) ++difference.pixels;
        }
    }
    return difference;
}

class WindowLanguageEndToEndTest : public Velmora::TestSupport::UpdaterRunTest {
protected:
    static void SetUpTestSuite() { s_juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { s_juce.reset(); }

    void SetUp() override {
        VELMORA_SKIP_WITHOUT_DISPLAY();
        UpdaterRunTest::SetUp();
    }

    void TearDown() override {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        m_lookAndFeel.reset();
        ::unsetenv("LANGUAGE");
        Translation::Open(UPDATER_BUILD_CATALOG_DIR);
    }

    // This process reads the build's catalogs in `language` and draws with the window's look
    // and feel, as the updater does at its start.
    void UseLanguage(const std::string& language) {
        ::setenv("LANGUAGE", language.c_str(), 1);
        Translation::Open(UPDATER_BUILD_CATALOG_DIR);
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        m_lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
        m_lookAndFeel->setColour(juce::ProgressBar::foregroundColourId, juce::Colours::lightblue);
        m_lookAndFeel->UseTypefaceFor(UpdaterWindow::Texts(), Translation::Language());
        juce::LookAndFeel::setDefaultLookAndFeel(m_lookAndFeel.get());
    }

    // The window's content as this process draws it: the panel on the window's background.
    static juce::Image Drawn(const char* message, double progress, bool buttons) {
        UpdaterPanel panel("main", nullptr, nullptr);
        panel.setBounds(0, 0, 300, 100);
        panel.SetMessage(Translation::ForWindow(message));
        panel.SetProgress(progress);
        if (buttons) panel.ShowButtons();
        juce::Image image(juce::Image::RGB, 300, 100, true);
        juce::Graphics g(image);
        g.fillAll(kWindowBackground);
        panel.paintEntireComponent(g, false);
        return image;
    }

    static juce::Image Load(const fs::path& file) {
        return juce::ImageFileFormat::loadFrom(juce::File(file.string()));
    }

    std::unique_ptr<UpdaterLookAndFeel> m_lookAndFeel;
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> s_juce;
};

TEST_F(WindowLanguageEndToEndTest, GermanAndJapaneseWindowsShowEveryGlyphAndNothingCutAtOneSize) {
    std::map<std::string, juce::Range<int>> figures;  // the rows of the bar's figure, by language
    for (const std::string language : {"de", "ja"}) {
        SCOPED_TRACE(language);
        UseLanguage(language);
        fs::remove_all(Downloads());
        fs::remove(InstallerRuns());

        TestServer server;
        const std::string installer = MakeInstaller(3, 0, 400000);  // fails silently
        const std::string filePath = Publish(server, "ABC-123", "2.1.0.7", installer);
        std::atomic<int> requests{0};
        server.SetHandler(filePath, [&](const TestServer::Request& request) {
            TestServer::Response response = RangedAnswer(installer, request);
            if (++requests == 1) {
                // Half, then a pause long enough to look at the download's message.
                response.stallAfter = 200000;
                response.stallMs = 5000;
            }
            return response;
        });
        auto process = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER},
                           {{"LANGUAGE", language}});
        // Found by its title in the language.
        const std::string window = WaitForWindow(process->Pid(), 30000, Translation::ForWindow(UpdaterWindow::kTitle));
        ASSERT_FALSE(window.empty()) << process->Err();
        Shell("xdotool mousemove 0 0");  // no button drawn as hovered

        // The message line (above the bar) while the download waits.
        const juce::Image downloading = Drawn(UpdateFlow::kDownloading, 0.0, false);
        const juce::Rectangle<int> messageLine(0, 0, 300, 44);
        Difference difference;
        ScreenshotWhen(
            window, "window-" + language + "-downloading.png",
            [&](const fs::path& shot) {
                difference = Compare(Load(shot), downloading, messageLine);
                return difference.pixels == 0;
            },
            10000);
        EXPECT_EQ(difference.pixels, 0) << "the message line differs from the checked drawing (largest difference "
                                        << difference.largest << ")";

        // The bar's figure ("NN%", in x 10..289 at y 45..74) once the download has got half-way.
        const fs::path halfWay = ScreenshotWhen(
            window, "window-" + language + "-half-way.png",
            [&](const fs::path& shot) { return Load(shot).getPixelAt(100, 50) == juce::Colours::lightblue; }, 10000);
        figures[language] = InkRows(Load(halfWay), {10, 45, 280, 30});
        EXPECT_GE(figures[language].getLength(), 8) << "the figure is drawn";

        // The whole window once the installation has failed: message and both buttons.
        ASSERT_TRUE(WaitFor([&] { return process->Err().find("Updater window offers") != std::string::npos; },
                            60000))
            << process->Err();
        const juce::Image failed = Drawn(UpdateFlow::kInstallFailed, 0.0, true);
        ScreenshotWhen(
            window, "window-" + language + "-install-failed.png",
            [&](const fs::path& shot) {
                difference = Compare(Load(shot), failed, {0, 0, 300, 100});
                return difference.pixels == 0;
            },
            10000);
        EXPECT_EQ(difference.pixels, 0) << "the window differs from the checked drawing (largest difference "
                                        << difference.largest << ")";
        EXPECT_NE(process->Err().find("Updater window message: Install failed."), std::string::npos)
            << "the log stays English:\n" << process->Err();

        // "Quit", in the language, at its place.
        Shell("xdotool mousemove --window " + window + " 225 63 click 1");
        EXPECT_EQ(process->Wait(kRunTimeoutMs), 4) << process->Err();
    }
    // The same font height draws figures of the same height, whichever face the language needs.
    EXPECT_LE(std::abs(figures["ja"].getLength() - figures["de"].getLength()), 1)
        << "Japanese figures " << figures["ja"].getLength() << " rows, German " << figures["de"].getLength();
    EXPECT_LE(std::abs(figures["ja"].getEnd() - figures["de"].getEnd()), 1) << "on the same baseline";
}

}  // namespace
