#pragma once

#include <tinyxml.h>

#include <gtest/gtest.h>

#include <string>

// Parses an XML text for the record readers and hands out its root element.
class XmlFixture {
public:
    explicit XmlFixture(const std::string& text) {
        document_.Parse(text.c_str());
        EXPECT_FALSE(document_.Error()) << document_.ErrorDesc() << " in " << text;
    }
    const TiXmlElement& root() const { return *document_.RootElement(); }

private:
    TiXmlDocument document_;
};
