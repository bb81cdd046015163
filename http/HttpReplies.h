#pragma once

#include <string>
#include <string_view>

class IoBuffer;
class IoSession;

// The fixed reply texts of the HTTP server, composed whole into one buffer each.

// "HTTP/1.1 <status>\r\nContent-Length: 0\r\n\r\n".
std::string statusReplyText(const std::string& status);
// The same with a plain text body that says why.
std::string statusReplyText(const std::string& status, const std::string& text);
// The field that tells a client refused because the disk of its file does not answer when to ask again
// (after the time its request waited for the disk), with its line end: "Retry-After: <seconds>\r\n".
std::string diskRetryAfterField();
// "503 Service Unavailable" with that field and a text that says why: the file of the request waits for a
// disk that does not answer (DiskWriterPool::runCallOrGiveUp). With `closes`, it says the connection closes
// after it; with `headOnly`, the text is left out (the reply to a HEAD).
std::string diskNotAnsweringReplyText(bool closes = false, bool headOnly = false);
// The Connection line of the replies that name one, without its line end: "Connection: close" when the
// connection closes after the reply (the client asked for it), else "Connection: Keep-Alive".
const char* connectionLine(bool closesAfterReply);
// A reply's header (its status line and fields, up to and including the blank line) that says
// "Connection: close": as it is when it names the connection's fate already, else with that field added
// after the others. For a reply after which the server closes the connection, however it was made.
std::string headerSayingClose(std::string_view header);
// A new buffer holding the text (the caller passes it on to a session).
IoBuffer* newReplyBuffer(const std::string& text);
// Writes the text to the session as one buffer; a closed session drops it.
void writeReply(IoSession* session, const std::string& text);
