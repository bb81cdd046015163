#pragma once

#include "common/ConfigValues.h"

#include <json/value.h>
#include <tinyxml.h>

// The ten transcoding settings shared by output entries, pull sources, play-list split profiles and
// transcoding plans. Each record keeps its own defaults; these write the settings the same way wherever
// they appear, and common/TranscodeSettingsReading.h reads them.

// Adds the settings to a JSON object (members are kept sorted, so the order here does not matter).
template <class Settings>
void addTranscodeSettings(Json::Value& value, const Settings& settings) {
    value["vTransfer"] = settings.vTransfer;
    value["width"] = settings.width;
    value["height"] = settings.height;
    value["frameRate"] = settings.frameRate;
    value["vBitRate"] = settings.vBitRate;
    value["gop"] = settings.gop;
    value["aTransfer"] = settings.aTransfer;
    value["sampleRate"] = settings.sampleRate;
    value["aBitRate"] = settings.aBitRate;
    value["channel"] = settings.channel;
}

// Appends the settings as attributes in the order of an `output` element and of a newly added plan
// (height before width); other elements keep their own orders.
template <class Settings>
void setOutputTranscodeAttributes(TiXmlElement& element, const Settings& settings) {
    element.SetAttribute("vTransfer", configvalues::flagText(settings.vTransfer));
    element.SetAttribute("height", settings.height);
    element.SetAttribute("width", settings.width);
    element.SetAttribute("frameRate", settings.frameRate);
    element.SetAttribute("vBitRate", settings.vBitRate);
    element.SetAttribute("gop", settings.gop);
    element.SetAttribute("aTransfer", configvalues::flagText(settings.aTransfer));
    element.SetAttribute("sampleRate", settings.sampleRate);
    element.SetAttribute("aBitRate", settings.aBitRate);
    element.SetAttribute("channel", settings.channel);
}

// Appends the settings in the order the channel and VOD writers give an `output` element: the size with
// width first only when `widthFirst`, and channel before aBitRate.
template <class Settings>
void setWriterOutputAttributes(TiXmlElement& element, const Settings& settings, bool widthFirst) {
    element.SetAttribute("vTransfer", configvalues::flagText(settings.vTransfer));
    if (widthFirst) element.SetAttribute("width", settings.width);
    element.SetAttribute("height", settings.height);
    if (!widthFirst) element.SetAttribute("width", settings.width);
    element.SetAttribute("frameRate", settings.frameRate);
    element.SetAttribute("vBitRate", settings.vBitRate);
    element.SetAttribute("gop", settings.gop);
    element.SetAttribute("aTransfer", configvalues::flagText(settings.aTransfer));
    element.SetAttribute("sampleRate", settings.sampleRate);
    element.SetAttribute("channel", settings.channel);
    element.SetAttribute("aBitRate", settings.aBitRate);
}
