// The Referer, Host, IP and domain rules of the security settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HttpAccessRules.h"
#include "tests/support/LogCapture.h"

namespace {

TEST(HttpAccessRulesTest, RefererMustBeginWithTheDomainUnlessCrossDomainIsAllowed) {
    HttpAccessRules rules;
    rules.allowIP = true;
    rules.crossDomainDomain = "http://www.site.example";
    EXPECT_EQ(rules.check("http://www.site.example/page.html", "media"), "");
    EXPECT_EQ(rules.check("http://other.example/", "media"), "404 Not Found");
    EXPECT_EQ(rules.check("http://www.site", "media"), "404 Not Found");
    EXPECT_EQ(rules.check("", "media"), "") << "no Referer always passes";
    // Allowing cross-domain access turns the Referer check off, and so does clearing the domain.
    rules.crossDomainAllow = true;
    EXPECT_EQ(rules.check("http://other.example/", "media"), "");
    rules.crossDomainAllow = false;
    rules.crossDomainDomain.clear();
    EXPECT_EQ(rules.check("http://other.example/", "media"), "");
}

// The Referer is empty throughout, so only the Host rules decide.
TEST(HttpAccessRulesTest, HostRules) {
    struct Case {
        bool allowIP;
        const char* domains;
        const char* host;
        const char* status;
        const char* warning;
    };
    // An empty Host is refused even with IP access allowed. Without it, a host that starts with
    // four dotted numbers is refused, whether bare, with a port, behind a scheme or followed by a
    // name; three parts and a bracketed IPv6 address pass. Each ';' piece of domains is searched
    // for inside the Host, case-sensitively.
    const Case cases[] = {
        {true, "", "", "400 Bad Request", ""},
        {false, "", "192.168.1.10", "400 Bad Request", "IP access is not allowed"},
        {false, "", "192.168.1.10:8080", "400 Bad Request", "IP access is not allowed"},
        {false, "", "http://10.0.0.1/live", "400 Bad Request", "IP access is not allowed"},
        {false, "", "10.0.0.1.example.org", "400 Bad Request", "IP access is not allowed"},
        {false, "", "[::1]:8080", "", ""},
        {false, "", "media.example.org", "", ""},
        {false, "", "10.0.0", "", ""},
        {true, "", "192.168.1.10:8080", "", ""},
        {true, "alpha;beta", "media.alpha:8080", "", ""},
        {true, "alpha;beta", "beta", "", ""},
        {true, "alpha;beta", "gamma", "400 Bad Request", "Host is not correct"},
        {true, "alpha;", "gamma", "", ""},  // the empty last piece is in every Host
        {true, "alpha", "ALPHA", "400 Bad Request", "Host is not correct"},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        HttpAccessRules rules;
        rules.allowIP = c.allowIP;
        rules.domains = c.domains;
        EXPECT_EQ(rules.check("", c.host), c.status) << c.host << " " << c.domains;
        // Only refusals that log a reason are checked for it.
        if (*c.warning != '\0') {
            EXPECT_TRUE(log.contains(c.warning)) << c.host;
        }
    }
}

// Whoever reads the log of a refusal learns which setting of conf/security.xml to change; the reply stays
// the rule's.
TEST(HttpAccessRulesTest, EachRefusalLineNamesTheSettingThatRefused) {
    struct Case {
        const char* referer;
        const char* host;
        const char* status;
        std::vector<const char*> named;
    };
    // A Referer refusal names the cross-domain setting and quotes both the domain and the Referer.
    // A Host refusal names its access-policy entry and quotes the Host or the domains. Every
    // refusal line points to conf/security.xml.
    const Case cases[] = {
        {"http://other.example/", "media.site", "404 Not Found",
         {"cross-domain-access", "\"http://www.site\"", "\"http://other.example/\"", "conf/security.xml"}},
        {"", "127.0.0.1:8080", "400 Bad Request", {"access-policy allowIP", "\"127.0.0.1:8080\"", "conf/security.xml"}},
        {"", "gamma.test", "400 Bad Request", {"access-policy domains", "\"site;media\"", "conf/security.xml"}},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        HttpAccessRules rules;
        rules.crossDomainDomain = "http://www.site";
        rules.domains = "site;media";
        EXPECT_EQ(rules.check(c.referer, c.host), c.status) << c.host;
        for (const char* name : c.named) EXPECT_TRUE(log.contains(name)) << name << "\n" << log.text();
    }
}

}  // namespace
