// The window in every language of the catalogs, drawn with the look and feel as the application
// sets it up: each text translated, every character drawn by a glyph of its own (no "missing"
// boxes), and each text at its natural width inside the place the panel gives it (nothing cut,
// wrapped or squeezed). The catalogs are the build's own (share/locale in the build tree).

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "Translation.h"
#include "UpdateFlow.h"
#include "UpdaterLookAndFeel.h"
#include "UpdaterPanel.h"
#include "UpdaterWindow.h"

namespace {

using Velmora::Updater::Translation;
using Velmora::Updater::UpdateFlow;
using Velmora::Updater::UpdaterLookAndFeel;
using Velmora::Updater::UpdaterPanel;
using Velmora::Updater::UpdaterWindow;

std::vector<std::string> Languages() {
    std::vector<std::string> languages;
    std::stringstream list(UPDATER_LANGUAGES);
    for (std::string language; std::getline(list, language, ',');) languages.push_back(language);
    return languages;
}

juce::String Utf8(const std::string& text) {
    return juce::String::fromUTF8(text.c_str(), static_cast<int>(text.size()));
}

class WindowLanguagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { s_juce.reset(); }

    // The tests after this one read English again.
    void TearDown() override {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        UseLanguage("");
    }

    // As the updater starts in a UTF-8 locale with LANGUAGE set ("" for none).
    static void UseLanguage(const std::string& language) {
        if (language.empty()) {
            ::unsetenv("LANGUAGE");
        } else {
            ::setenv("LANGUAGE", language.c_str(), 1);
        }
        Translation::Open(UPDATER_BUILD_CATALOG_DIR);
    }

    // The look and feel as the application sets it up, made the default so fonts resolve by it.
    static std::unique_ptr<UpdaterLookAndFeel> WindowLookAndFeel() {
        auto lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
        lookAndFeel->setColour(juce::ProgressBar::foregroundColourId, juce::Colours::lightblue);
        lookAndFeel->UseTypefaceFor(UpdaterWindow::Texts(), Translation::Language());
        juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());
        return lookAndFeel;
    }

    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> s_juce;
};

TEST_F(WindowLanguagesTest, EveryLanguageIsTranslatedDrawnWholeAndFitsTheWindow) {
    const std::vector<std::string> languages = Languages();
    ASSERT_EQ(languages.size(), 9u);
    for (const std::string& language : languages) {
        SCOPED_TRACE(language);
        UseLanguage(language);
        EXPECT_EQ(Translation::Language(), language);
        const std::unique_ptr<UpdaterLookAndFeel> lookAndFeel = WindowLookAndFeel();
        UpdaterPanel panel("main", nullptr, nullptr);
        panel.setBounds(0, 0, 300, 100);

        // Every character of every text has a glyph of its own in the typeface the window uses.
        juce::String all;
        for (const std::string& text : UpdaterWindow::Texts()) all << Utf8(text) << " ";
        const juce::Typeface::Ptr typeface = lookAndFeel->getTypefaceForFont(juce::Font());
        ASSERT_NE(typeface, nullptr);
        EXPECT_TRUE(UpdaterLookAndFeel::DrawsEveryCharacter(*typeface, all))
            << typeface->getName() << " lacks characters of: " << all;

        // Each message on one line at its natural width, inside the label's text area.
        const juce::Label& label = panel.MessageLabel();
        const juce::Font labelFont = lookAndFeel->getLabelFont(const_cast<juce::Label&>(label));
        const int labelWidth = lookAndFeel->getLabelBorderSize(const_cast<juce::Label&>(label))
                                   .subtractedFrom(label.getLocalBounds())
                                   .getWidth();
        for (const char* message : {UpdateFlow::kDownloading, UpdateFlow::kInstalling, UpdateFlow::kUpdateFailed,
                                    UpdateFlow::kInstallFailed, UpdaterWindow::kClosingAfterInstall}) {
            const std::string text = Translation::ForWindow(message);
            EXPECT_NE(text, message) << "not translated";
            EXPECT_LE(labelFont.getStringWidthFloat(Utf8(text)), static_cast<float>(labelWidth))
                << "\"" << text << "\" is wider than the message line (" << labelWidth << " pixels)";
        }
        // Each reason of a failed update likewise on its line, in its smaller font.
        panel.ShowFailure("");
        const juce::Label& reasonLabel = panel.ReasonLabel();
        const juce::Font reasonFont = lookAndFeel->getLabelFont(const_cast<juce::Label&>(reasonLabel));
        EXPECT_EQ(reasonFont.getHeight(), UpdaterPanel::kReasonFontHeight);
        const int reasonWidth = lookAndFeel->getLabelBorderSize(const_cast<juce::Label&>(reasonLabel))
                                    .subtractedFrom(reasonLabel.getLocalBounds())
                                    .getWidth();
        for (const char* reason : {UpdateFlow::kReasonCutOff, UpdateFlow::kReasonChecks, UpdateFlow::kReasonNoSpace,
                                   UpdateFlow::kReasonServer, UpdateFlow::kReasonOther}) {
            const std::string text = Translation::ForWindow(reason);
            EXPECT_NE(text, reason) << "not translated";
            EXPECT_LE(reasonFont.getStringWidthFloat(Utf8(text)), static_cast<float>(reasonWidth))
                << "\"" << text << "\" is wider than the reason's line (" << reasonWidth << " pixels)";
        }
        // Each button's text likewise inside the button.
        const juce::Font buttonFont = lookAndFeel->getTextButtonFont(panel.LaunchButton(), 24);
        const juce::Rectangle<int> buttonArea = UpdaterLookAndFeel::ButtonTextArea(110, 24);
        for (juce::TextButton* button : {&panel.LaunchButton(), &panel.QuitButton()}) {
            const juce::String text = button->getButtonText();
            EXPECT_TRUE(text != UpdaterPanel::kLaunchInstaller && text != UpdaterPanel::kQuit) << "not translated";
            EXPECT_LE(buttonFont.getStringWidthFloat(text), static_cast<float>(buttonArea.getWidth()))
                << "\"" << text << "\" is wider than its button (" << buttonArea.getWidth() << " pixels)";
            EXPECT_LE(buttonFont.getHeight(), static_cast<float>(buttonArea.getHeight()));
        }
        EXPECT_NE(Translation::ForWindow(UpdaterWindow::kTitle), UpdaterWindow::kTitle) << "title not translated";
    }
}

// A face of its own must not make a language's text smaller: the figures of every language are
// as tall as the default face draws them, on the same baseline, at the window's font sizes.
TEST_F(WindowLanguagesTest, EveryLanguageDrawsItsFiguresAtTheDefaultFacesSize) {
    const auto inkOf = [](float height) {
        juce::Image image(juce::Image::RGB, 200, 60, true);
        juce::Graphics g(image);
        g.fillAll(juce::Colours::white);
        g.setColour(juce::Colours::black);
        g.setFont(juce::Font(height));
        g.drawSingleLineText("0123456789", 5, 40);
        int first = -1;
        int last = -1;
        for (int y = 0; y < image.getHeight(); ++y) {
            for (int x = 0; x < image.getWidth(); ++x) {
                if (image.getPixelAt(x, y).getBrightness() < 0.5f) {
                    if (first < 0) first = y;
                    last = y;
                    break;
                }
            }
        }
        return juce::Range<int>(first, last + 1);
    };
    std::vector<std::string> languages = Languages();
    languages.insert(languages.begin(), "");
    std::map<float, juce::Range<int>> standard;
    for (const std::string& language : languages) {
        SCOPED_TRACE(language.empty() ? "English" : language);
        UseLanguage(language);
        const std::unique_ptr<UpdaterLookAndFeel> lookAndFeel = WindowLookAndFeel();
        // The message's size and the bar's figure's (0.6 of the bar's 30 pixels).
        for (const float height : {15.0f, 18.0f}) {
            const juce::Range<int> ink = inkOf(height);
            if (language.empty()) {
                standard[height] = ink;
                continue;
            }
            EXPECT_LE(std::abs(ink.getLength() - standard[height].getLength()), 1)
                << height << " px: " << ink.getLength() << " rows against " << standard[height].getLength();
            EXPECT_LE(std::abs(ink.getEnd() - standard[height].getEnd()), 1) << height << " px: the baseline moved";
        }
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }
}

TEST_F(WindowLanguagesTest, JapaneseAndChineseGetAFaceWithTheirGlyphsTheOthersKeepTheDefault) {
    const juce::Typeface::Ptr standard = juce::Font::getDefaultTypefaceForFont(juce::Font());
    ASSERT_NE(standard, nullptr);
    // The detection itself: the default (Latin, Greek, Cyrillic) face draws German and Russian
    // but has only its "missing" shape for the Japanese characters.
    EXPECT_TRUE(UpdaterLookAndFeel::DrawsEveryCharacter(*standard, Utf8(u8"Gr\u00fc\u00dfe \u041f\u0440\u0438")));
    EXPECT_FALSE(UpdaterLookAndFeel::DrawsEveryCharacter(*standard, Utf8(u8"\u7d42\u4e86")));

    struct Case {
        const char* language;
        std::string family;  // of the window's typeface; empty: the framework's default
    };
    const Case cases[] = {
        {"", ""}, {"de", ""}, {"ru", ""}, {"pl", ""}, {"ja", "Noto Sans CJK JP"}, {"zh_CN", "Noto Sans CJK SC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        UseLanguage(c.language);
        const std::unique_ptr<UpdaterLookAndFeel> lookAndFeel = WindowLookAndFeel();
        const juce::Typeface::Ptr typeface = lookAndFeel->getTypefaceForFont(juce::Font());
        ASSERT_NE(typeface, nullptr);
        EXPECT_EQ(typeface->getName(), c.family.empty() ? standard->getName() : juce::String(c.family));
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }
}

}  // namespace
