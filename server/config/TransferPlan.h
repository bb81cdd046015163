#pragma once

#include "common/TranscodeSettings.h"

#include <json/value.h>

#include <string>

// A transcoding plan: a named preset of transcoding settings that administration clients keep on the
// server. Only the administration commands read and write plans.
struct TransferPlan : TranscodeSettings {
    std::string id;  // decimal text, given by the keeper when the plan is added
    std::string name;

    // Fills the plan from a request body. False when the text is not a JSON object or a member holds a
    // value the JSON library cannot convert to the member's type; missing members read as empty, false
    // or 0.
    [[nodiscard]] bool fromJson(const std::string& text);
    Json::Value toJson() const;
};
