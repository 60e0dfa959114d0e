#include "session/robots.hpp"

#include <string>

#include <re2/re2.h>

#include "common/text.hpp"

namespace tessary::session {
namespace {

// PrestaShop's own list (Connection::isBot, the same in 1.7.8 and 8.2): literal names matched
// anywhere in the User-Agent, ignoring ASCII case. A visitor it calls a robot gets no connection
// row from PrestaShop, so it gets none from us either. One name is three U+FFFD replacement
// characters away from its original spelling in PrestaShop's source, and matched as those bytes.
constexpr std::string_view kPrestaShopRobots[] = {
    "BotLink",
    "ahoy",
    "AlkalineBOT",
    "anthill",
    "appie",
    "arale",
    "araneo",
    "AraybOt",
    "ariadne",
    "arks",
    "ATN_Worldwide",
    "Atomz",
    "bbot",
    "Bjaaland",
    "Ukonline",
    "borg-bot/0.9",
    "boxseabot",
    "bspider",
    "calif",
    "christcrawler",
    "CMC/0.01",
    "combine",
    "confuzzledbot",
    "CoolBot",
    "cosmos",
    "Internet Cruiser Robot",
    "cusco",
    "cyberspyder",
    "cydralspider",
    "desertrealm, desert realm",
    "digger",
    "DIIbot",
    "grabber",
    "downloadexpress",
    "DragonBot",
    "dwcp",
    "ecollector",
    "ebiness",
    "elfinbot",
    "esculapio",
    "esther",
    "fastcrawler",
    "FDSE",
    "FELIX IDE",
    "ESI",
    "fido",
    "H\xef\xbf\xbd" "m\xef\xbf\xbd" "h\xef\xbf\xbd" "kki",
    "KIT-Fireball",
    "fouineur",
    "Freecrawl",
    "gammaSpider",
    "gazz",
    "gcreep",
    "golem",
    "googlebot",
    "griffon",
    "Gromit",
    "gulliver",
    "gulper",
    "hambot",
    "havIndex",
    "hotwired",
    "htdig",
    "iajabot",
    "INGRID/0.1",
    "Informant",
    "InfoSpiders",
    "inspectorwww",
    "irobot",
    "Iron33",
    "JBot",
    "jcrawler",
    "Teoma",
    "Jeeves",
    "jobo",
    "image.kapsi.net",
    "KDD-Explorer",
    "ko_yappo_robot",
    "label-grabber",
    "larbin",
    "legs",
    "Linkidator",
    "linkwalker",
    "Lockon",
    "logo_gif_crawler",
    "marvin",
    "mattie",
    "mediafox",
    "MerzScope",
    "NEC-MeshExplorer",
    "MindCrawler",
    "udmsearch",
    "moget",
    "Motor",
    "msnbot",
    "muncher",
    "muninn",
    "MuscatFerret",
    "MwdSearch",
    "sharp-info-agent",
    "WebMechanic",
    "NetScoop",
    "newscan-online",
    "ObjectsSearch",
    "Occam",
    "Orbsearch/1.0",
    "packrat",
    "pageboy",
    "ParaSite",
    "patric",
    "pegasus",
    "perlcrawler",
    "phpdig",
    "piltdownman",
    "Pimptrain",
    "pjspider",
    "PlumtreeWebAccessor",
    "PortalBSpider",
    "psbot",
    "Getterrobo-Plus",
    "Raven",
    "RHCS",
    "RixBot",
    "roadrunner",
    "Robbie",
    "robi",
    "RoboCrawl",
    "robofox",
    "Scooter",
    "Search-AU",
    "searchprocess",
    "Senrigan",
    "Shagseeker",
    "sift",
    "SimBot",
    "Site Valet",
    "skymob",
    "SLCrawler/2.0",
    "slurp",
    "ESI",
    "snooper",
    "solbot",
    "speedy",
    "spider_monkey",
    "SpiderBot/1.0",
    "spiderline",
    "nil",
    "suke",
    "http://www.sygol.com",
    "tach_bw",
    "TechBOT",
    "templeton",
    "titin",
    "topiclink",
    "UdmSearch",
    "urlck",
    "Valkyrie libwww-perl",
    "verticrawl",
    "Victoria",
    "void-bot",
    "Voyager",
    "VWbot_K",
    "crawlpaper",
    "wapspider",
    "WebBandit/1.0",
    "webcatcher",
    "T-H-U-N-D-E-R-S-T-O-N-E",
    "WebMoose",
    "webquest",
    "webreaper",
    "webs",
    "webspider",
    "WebWalker",
    "wget",
    "winona",
    "whowhere",
    "wlm",
    "WOLP",
    "WWWC",
    "none",
    "XGET",
    "Nederland.zoek",
    "AISearchBot",
    "woriobot",
    "NetSeer",
    "Nutch",
    "YandexBot",
};

// Ours besides: crawlers PrestaShop's list does not name.
constexpr std::string_view kMoreRobots[] = {
    "bot",
    "crawl",
    "spider",
    "slurp",
    "facebookexternalhit",
    "bingpreview",
    "mediapartners",
};

// Every name in one alternation, matched on the lower-cased User-Agent as bytes (as PHP's
// preg_match without /u does): one pass of a DFA instead of a search per name.
std::string robotAlternation() {
  std::string alternation;
  const auto add = [&alternation](std::string_view name) {
    if (!alternation.empty())
      alternation += '|';
    alternation += RE2::QuoteMeta(text::ToLowerASCII(name));
  };
  for (const auto name : kPrestaShopRobots)
    add(name);
  for (const auto name : kMoreRobots)
    add(name);
  return alternation;
}

RE2::Options robotOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

const RE2& robotPattern() {
  static const RE2 pattern(robotAlternation(), robotOptions());
  return pattern;
}

}  // namespace

bool IsRobot(std::string_view userAgent) {
  if (text::TrimOWS(userAgent).empty())
    return true;
  return RE2::PartialMatch(text::ToLowerASCII(userAgent), robotPattern());
}

}  // namespace tessary::session
