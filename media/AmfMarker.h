/*
 * Names the one-byte AMF0 type markers that Input switches on and that Output and the value
 * objects write before each value.
 */
#pragma once

// AMF0 type markers.
namespace AmfMarker {
constexpr int Number = 0;
constexpr int Boolean = 1;
constexpr int String = 2;
constexpr int Object = 3;
constexpr int MovieClip = 4;
constexpr int Null = 5;
constexpr int Undefined = 6;
constexpr int Reference = 7;
constexpr int EcmaArray = 8;
// Appears only as the third byte of the 00 00 09 sequence that HasMoreProperties looks for and
// WriteObjectEnd writes.
constexpr int ObjectEnd = 9;
constexpr int StrictArray = 10;
constexpr int Date = 11;
constexpr int LongString = 12;
constexpr int Unsupported = 13;
constexpr int RecordSet = 14;
constexpr int XmlDocument = 15;
constexpr int TypedObject = 16;
}  // namespace AmfMarker
