// The product and category pages in a real browser: the real binary in front of a fixture shop
// (a three-level category tree, two languages, three markets, a product with a cover and a long
// description, a category of 60 products) and a shop stand-in that serves the product images.
// The checks themselves run in pages.mjs (playwright-core driving Debian's chromium); this test
// starts everything, runs them and reports their output. Screenshots go to
// <build>/browser-screenshots.

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/env.hpp"
#include "e2e/harness.hpp"
#include "prestashop/fixture.hpp"
#include "support/testdb.hpp"

namespace tessary {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ps = prestashop;
using namespace std::chrono_literals;

// Only queues rows in the batch; they reach the database when the caller applies it. The rows
// refer to language 1, currency 1 and category 2 without adding them, so the batch has to go onto
// a shop that CreateShop has already made.
void addBrowserShop(ps::Batch& b) {
  b.Add(ps::Configuration{.name = "PS_SHOP_NAME", .value = "Atelier Lumen"});
  b.Add(ps::Configuration{.name = "PS_SHOP_EMAIL", .value = "bonjour@atelier-lumen.test"});
  b.Add(ps::Configuration{.name = "PS_SHOP_PHONE", .value = "+33 1 84 88 20 20"});
  b.Add(ps::Lang{.id = 2, .name = "Français", .iso_code = "fr", .language_code = "fr-fr"});
  b.Add(ps::Currency{.id = 2, .name = "US Dollar", .iso_code = "USD"});
  b.Add(ps::CurrencyLang{.id_currency = 2, .id_lang = 1, .name = "US Dollar", .symbol = "$"});
  b.Add(ps::CurrencyLang{.id_currency = 1, .id_lang = 2, .name = "Euro", .symbol = "€"});
  b.Add(ps::CurrencyLang{.id_currency = 2, .id_lang = 2, .name = "Dollar", .symbol = "$"});
  b.Add(ps::CategoryLang{.id_category = 2, .id_lang = 2, .name = "Accueil", .link_rewrite = "accueil"});
  struct Market {
    std::int64_t id;
    const char* code;
    std::int64_t currency;
    const char* en;
    const char* fr;
  };
  // France and Germany share currency 1, and the United States takes currency 2 from above. A
  // market with a further currency needs its Currency and CurrencyLang rows as well.
  for (const Market& m : {Market{8, "FR", 1, "France", "France"},
                          Market{1, "DE", 1, "Germany", "Allemagne"},
                          Market{21, "US", 2, "United States", "États-Unis"}}) {
    b.Add(ps::Country{.id = m.id, .iso_code = m.code, .id_currency = m.currency});
    b.Add(ps::CountryLang{.id_country = m.id, .id_lang = 1, .name = m.en});
    b.Add(ps::CountryLang{.id_country = m.id, .id_lang = 2, .name = m.fr});
  }

  // The position orders a category among its siblings, from 0. The depth is written by hand and
  // has to be one more than the parent's: Clothes is 2, Men 3, Shirts 4.
  struct Cat {
    std::int64_t id, parent, position, depth;
    const char *en, *en_slug, *fr, *fr_slug;
  };
  // Three levels below Home: Clothes > Men > Shirts.
  for (const Cat& c : {Cat{3, 2, 0, 2, "Clothes", "clothes", "Vêtements", "vetements"},
                       Cat{4, 3, 0, 3, "Men", "men", "Homme", "homme"},
                       Cat{5, 4, 0, 4, "Shirts", "shirts", "Chemises", "chemises"},
                       Cat{6, 4, 1, 4, "Knitwear", "knitwear", "Tricots", "tricots"},
                       Cat{7, 3, 1, 3, "Women", "women", "Femme", "femme"},
                       Cat{8, 7, 0, 4, "Dresses", "dresses", "Robes", "robes"},
                       Cat{9, 3, 2, 3, "Kids", "kids", "Enfants", "enfants"},
                       Cat{10, 2, 1, 2, "Home & Living", "home-living", "Maison", "maison"},
                       Cat{11, 10, 0, 3, "Ceramics", "ceramics", "Céramique", "ceramique"},
                       Cat{12, 11, 0, 4, "Mugs", "mugs", "Tasses", "tasses"},
                       Cat{13, 10, 1, 3, "Textiles", "textiles", "Textiles", "textiles"},
                       Cat{14, 2, 2, 2, "Stationery", "stationery", "Papeterie", "papeterie"}}) {
    b.Add(ps::Category{.id = c.id, .id_parent = c.parent, .level_depth = c.depth});
    // Only the English row has a description, so a category page in French has none to show.
    b.Add(ps::CategoryLang{
        .id_category = c.id,
        .id_lang = 1,
        .name = c.en,
        .link_rewrite = c.en_slug,
        .description = std::string("<p>Our selection of <strong>") + c.en + "</strong>.</p>"});
    b.Add(ps::CategoryLang{.id_category = c.id, .id_lang = 2, .name = c.fr, .link_rewrite = c.fr_slug});
    b.Add(ps::CategoryShop{.id_category = c.id, .position = c.position});
  }

  // The price and the default category stand both here and in the ProductShop row below; change
  // the two together.
  b.Add(ps::Product{.id = 12, .id_category_default = 5, .price = 59.9});
  b.Add(ps::ProductLang{
      .id_product = 12,
      .id_lang = 1,
      .name = "Linen shirt",
      .link_rewrite = "linen-shirt",
      .description =
          "<h2>Woven in Normandy</h2><p>Made from <strong>100% European linen</strong>, washed "
          "for a soft hand and a relaxed drape. It breathes on warm days and layers under a "
          "jacket when the evening cools.</p><h3>Details</h3><ul><li>Mother-of-pearl buttons</li>"
          "<li>Single chest pocket</li><li>Relaxed fit, true to size</li></ul><h3>Care</h3>"
          "<p>Machine wash at 30°C, hang to dry, iron while slightly damp.</p><p>Linen softens "
          "with every wash; small slubs in the weave are the mark of the natural fibre and not "
          "a flaw.</p><blockquote>Every shirt is cut and sewn in a small workshop near Caen."
          "</blockquote>",
      .description_short = "A light shirt for warm days"});
  b.Add(ps::ProductLang{.id_product = 12, .id_lang = 2, .name = "Chemise en lin",
                        .link_rewrite = "chemise-en-lin"});
  b.Add(ps::ProductShop{.id_product = 12, .price = 59.9, .id_category_default = 5});
  b.Add(ps::Image{.id = 40, .id_product = 12, .position = 1, .cover = 1});
  b.Add(ps::CategoryProduct{.id_category = 5, .id_product = 12, .position = 0});

  // Stationery: 60 notebooks, so its grid has a next page.
  for (int i = 0; i < 60; ++i) {
    // Products take the IDs 100 to 159 and their images 500 to 559, clear of the shirt's 12 and
    // 40.
    const std::int64_t id = 100 + i;
    // Prices run from 4.50 to 63.50 with no two alike, so ordering by price has no ties.
    b.Add(ps::Product{.id = id, .id_category_default = 14, .price = 4.5 + i});
    b.Add(ps::ProductLang{.id_product = id,
                          .id_lang = 1,
                          .name = fmt::format("Notebook no. {}", i + 1),
                          .link_rewrite = fmt::format("notebook-{}", i + 1),
                          .description_short = "Dotted pages, lay-flat binding"});
    b.Add(ps::ProductShop{.id_product = id, .price = 4.5 + i, .id_category_default = 14});
    b.Add(ps::Image{.id = 500 + i, .id_product = id, .position = 1, .cover = 1});
    // Positions follow the numbers. Ordering by name as text would put no. 10 before no. 2.
    b.Add(ps::CategoryProduct{.id_category = 14, .id_product = id, .position = i});
  }
}

// The shop stand-in: product images as SVG under /img/, a small page for anything else.
class ImageShop {
 public:
  // Port 0 lets the system pick a free port. The acceptor is bound and listening before the thread
  // starts, so URL() works at once and an early connection waits in the queue until the loop
  // accepts it.
  ImageShop() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the flag is set before the wake-up connection, so the loop sees it as soon
  // as accept returns, and the acceptor is closed only after the join, when no other thread uses
  // it.
  ~ImageShop() {
    stop_ = true;
    // A blocking accept does not notice the acceptor closing: wake it with a connection.
    boost::system::error_code ec;
    asio::io_context io;
    asio::ip::tcp::socket wake(io);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    acceptor_.close(ec);
  }
  [[nodiscard]] std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  // Serves one connection at a time, with one request on each. Apart from the stop flag, which is
  // atomic, nothing here is changed by two threads at once.
  void loop() {
    while (!stop_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      // The destructor's wake-up arrives as an ordinary, successful accept, so the flag has to be
      // looked at again here, before the loop waits for a request that will not come.
      if (ec || stop_)
        return;
      asio::streambuf in;
      asio::read_until(s, in, "\r\n\r\n", ec);
      if (ec)
        continue;
      std::string head(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
      const auto sp = head.find(' ');
      // The path is what stands between the first two spaces. For "GET /img/p/40.jpg HTTP/1.1"
      // they are at 3 and 17, so 13 characters are taken from 4 on. A query string stays part of
      // it.
      const auto path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      std::string type = "text/html; charset=utf-8";
      std::string body = "<!doctype html><title>Shop</title><p>Served by the shop.</p>";
      int status = 200;
      if (path.starts_with("/img/p/")) {
        type = "image/svg+xml";
        // A soft tinted square with a stylised item: the hue follows the path.
        unsigned hue = 0;
        // Unsigned arithmetic wraps without harm, and the same path gives the same hue in every
        // run, which keeps screenshots comparable.
        for (const char c : path)
          hue = hue * 31 + static_cast<unsigned char>(c);
        hue %= 360;
        body = fmt::format(
            "<svg xmlns='http://www.w3.org/2000/svg' width='800' height='800' viewBox='0 0 800 "
            "800'><rect width='800' height='800' fill='hsl({0},35%,90%)'/><rect x='230' y='190' "
            "width='340' height='420' rx='36' fill='hsl({0},40%,62%)'/><rect x='290' y='250' "
            "width='220' height='26' rx='13' fill='hsl({0},40%,80%)'/></svg>",
            hue);
      } else if (path == "/favicon.ico") {
        // A 204 answer carries no body, so the default page is dropped and the length below
        // becomes 0.
        status = 204;
        body.clear();
      }
      // The socket closes at the end of each round, so the answer tells the client not to reuse
      // the connection. Content-Length counts bytes, as body.size() does.
      const std::string answer = fmt::format(
          "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
          status, status == 200 ? "OK" : "No Content", type, body.size(), body);
      // A client that has gone away only sets ec; the loop carries on with the next connection.
      asio::write(s, asio::buffer(answer), ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs `command`, returning its exit status and everything it wrote.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr)
    return {-1, "popen failed"};
  std::array<char, 4096> buf{};
  while (const auto n = std::fread(buf.data(), 1, buf.size(), p))
    out.append(buf.data(), n);
  // pclose waits for the command to end. The pipe has been read to its end by then, so the command
  // cannot be stuck on a full pipe.
  const int status = ::pclose(p);
  // An exit status counts only after a normal exit. An end by signal, or a pclose that failed with
  // -1, gives -1, which no exit status can equal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Browser, ProductAndCategoryPages) {
  const testsupport::TestDatabase db = testsupport::CreateDatabase("browser_shop");
  ps::CreateShop(db, ps::Shape::k821);
  // The batch takes the same shape as the shop it is applied to.
  ps::Batch batch(ps::Shape::k821);
  addBrowserShop(batch);
  batch.Apply(db);
  auto env = e2e::BaseEnv("browser");
  env["PRESTASHOP_DB_DSN"] = db.unix_dsn;
  // Declared before the server and so destroyed after it: the proxy target stays up for as long as
  // the server may call it.
  ImageShop shop;
  env["PRESTASHOP_PROXY_TARGET"] = shop.URL();
  env["PRESTASHOP_BASE_URL"] = "";

  // The server serves the bundle built into it, from an empty working folder.
  std::string workdir = (fs::temp_directory_path() / "tessary-browser-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, which is why the path is a writable string.
  // Its length stays the same.
  ASSERT_NE(::mkdtemp(workdir.data()), nullptr);
  auto server = e2e::ServerProcess::Start({env, workdir});
  ASSERT_TRUE(server->Running());

  const fs::path shots = fs::path(TESSARY_BINARY_DIR) / "browser-screenshots";
  fs::create_directories(shots);
  const auto [status, output] =
      run(fmt::format("{}/tests/browser/run-checks http://127.0.0.1:{} {}", TESSARY_SOURCE_DIR,
                      server->Port(), shots.string()));
  // EXPECT and not ASSERT, so that failed checks still lead to the server being stopped and the
  // folder removed below.
  EXPECT_EQ(status, 0) << output;
  std::fputs(output.c_str(), stdout);

  // The shutdown is checked too: after SIGTERM the server has 15 seconds to end with status 0. Its
  // working folder goes only after that.
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(15s), 0);
  fs::remove_all(workdir);
}

}  // namespace
}  // namespace tessary
