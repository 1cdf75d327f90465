#include "kestrune/KNDebug.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrune/KNRecorderSettings.h"
#include "kestrune/KNStreamInfo.h"

TEST(KNDebug, RecorderSettingsDumpGoldenTexts) {
    KNRecorderSettings::setAudioSessionSampleRateSourceForTesting([] { return 44100.0; });
    const auto settings = KNRecorderSettings::recorderSettings();
    KNRecorderSettings::setAudioSessionSampleRateSourceForTesting(nullptr);
    EXPECT_EQ(KNDebug::debug()->stringFromRecorderSettings(settings),
              "\n--- [BEGIN][Recorder settings] ---\n"
              "- Recording mode: Audio & Video\n"
              "- Camera: Back Camera\n"
              "- Use torch: Torch OFF\n"
              "- Current orientation: PT & LS - autorotate\n"
              "- Frame rate: 30fps\n"
              "- Key frame interval: 45 frames\n"
              "- Audio sample rate: 44100 Hz\n"
              "- Video bitrate: 1700000 kbps\n"
              "- Resolution: 720p (1280 x 720)\n"
              "--- [END][Recorder settings] --- \n");

    settings->useCustomVideoFrameSize(KNVideoFrameSizeMake(1000, 500));
    settings->setTorchMode(7);
    const std::string custom = KNDebug::debug()->stringFromRecorderSettings(settings);
    EXPECT_NE(custom.find("- Use torch: Unknown\n"), std::string::npos);
    EXPECT_NE(custom.find("- Resolution: Custom Resolution\n- Custom Resolution: {1000, 500}\n--- [END]"),
              std::string::npos);
}

TEST(KNDebug, StreamInfoDumpGoldenTexts) {
    const auto info = KNStreamInfo::create();
    info->setServerAddress("live.example.org:1935");
    info->setApplicationName("app");
    info->setStreamName("cam1");
    info->setUsername("ann");
    info->setPassword("s3cret");
    EXPECT_EQ(KNDebug::debug()->stringFromStreamInfo(info),
              "\n--- [BEGIN][Stream Info] ---\n"
              "- Uses Standard URL: rtmp://ann:s3cret@live.example.org:1935/app/cam1\n"
              "- Host address: live.example.org:1935\n"
              "- App name: app\n"
              "- Stream name: cam1\n"
              "- Use secure connection: NO\n"
              "- Username: ann\n"
              "- Password: s3cret\n"
              "--- [END][Stream Info] --- \n");

    const auto custom = KNStreamInfo::secureStreamInfo();
    custom->setCustomStreamURLString("edge.example.org/live/key");
    custom->setUsername(std::nullopt);
    EXPECT_EQ(KNDebug::debug()->stringFromStreamInfo(custom),
              "\n--- [BEGIN][Stream Info] ---\n"
              "- Uses Custom URL: rtmps://edge.example.org/live/key\n"
              "- Use secure connection: YES\n"
              "- Username: (null)\n"
              "- Password: \n"
              "--- [END][Stream Info] --- \n");
}
