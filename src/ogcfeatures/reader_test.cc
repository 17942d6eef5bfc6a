// The feature reader's pure parts: sniffers, CRS names, labels, link
// choice, capabilities documents, request URLs and page reading.
#include <gtest/gtest.h>

#include "ogcfeatures/reader.h"
#include "security/url.h"

namespace mirelo::ogcfeatures {
namespace {

// Each row gives the expected answer of all five sniffers for one body, so a change to one sniffer
// shows up against the others.
TEST(OGCSniffers, Table) {
  // The flags are html, json, ows, gml and caps, in the order the sniffers are called below.
  struct Case {
    std::string body;
    bool html, json, ows, gml, caps;
  } cases[] = {
      {"  <!DOCTYPE html><html>", true, false, false, false, false},
      {" {\"a\":1}", false, true, false, false, false},
      {"[1]", false, true, false, false, false},
      {"<?xml version=\"1.0\"?><ows:ExceptionReport>", false, false, true, false, false},
      {"<ServiceExceptionReport>", false, false, true, false, false},
      {"<wfs:FeatureCollection xmlns:gml=\"x\">", false, false, false, true, false},
      {"<FeatureCollection/>", false, false, false, true, false},
      {"text featurecollection", false, false, false, false, false},
      {"<wfs:WFS_Capabilities version=\"2.0.0\">", false, false, false, true, true},
      {"<Capabilities><FeatureTypeList/>wfs", false, false, false, false, true},
      {"<Capabilities><FeatureTypeList/>", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // Labels any failure with the body under test.
    SCOPED_TRACE(c.body);
    EXPECT_EQ(LooksLikeHTML(c.body), c.html);
    EXPECT_EQ(LooksLikeJSON(c.body), c.json);
    // A "<wfs:" root counts as GML as well as capabilities. "text featurecollection" is not GML
    // because it does not start with '<'. A bare FeatureTypeList is capabilities only when "wfs"
    // also appears somewhere.
    EXPECT_EQ(LooksLikeOWSException(c.body), c.ows);
    EXPECT_EQ(LooksLikeGML(c.body), c.gml);
    EXPECT_EQ(LooksLikeWFSCapabilities(c.body), c.caps);
  }
}

// The urn form skips any version segment ("6.9"). Both CRS84 spellings map to EPSG:4326 and CRS83
// to EPSG:4269. A non-numeric "epsg:" code only has its prefix upper-cased. Unmatched forms such
// as the gml srs URL or ESRI codes come back as given.
TEST(OGCNormalizeCRS, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  ", ""},
      {"urn:ogc:def:crs:EPSG::25832", "EPSG:25832"},
      {"urn:ogc:def:crs:EPSG:6.9:31468", "EPSG:31468"},
      {"epsg:2056", "EPSG:2056"},
      {"http://www.opengis.net/def/crs/EPSG/0/3035", "EPSG:3035"},
      {"http://www.opengis.net/def/crs/OGC/1.3/CRS84", "EPSG:4326"},
      {"urn:ogc:def:crs:OGC:1.3:crs84", "EPSG:4326"},
      {"http://www.opengis.net/def/crs/OGC/0/CRS83", "EPSG:4269"},
      {"http://www.opengis.net/gml/srs/epsg.xml#4326", "http://www.opengis.net/gml/srs/epsg.xml#4326"},
      {"epsg:abc", "EPSG:abc"},
      {"ESRI:102100", "ESRI:102100"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeCRS(c.in), c.want) << c.in;
}

// Any 2.x version shows as "WFS 2.0", an unknown version is appended as written ("WFS 3.0"), and
// protocols other than wfs and oapif give "".
TEST(OGCDisplayProtocol, Table) {
  struct Case {
    std::string protocol, version, want;
  } cases[] = {
      {"wfs", "2.0.2", "WFS 2.0"}, {"wfs", "1.1.0", "WFS 1.1"}, {"wfs", "1.0.0", "WFS 1.0"},
      {"wfs", "3.0", "WFS 3.0"},   {" WFS ", "", "WFS"},        {"oapif", "1.0", "OGC API - Features"},
      {"wms", "1.3.0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayProtocol(c.protocol, c.version), c.want) << c.protocol << " " << c.version;
  }
}

// The expected scores are 40 for no type, 70 for plain JSON, 90 for GeoJSON, 100 when rfc7946
// appears in the profile and 80 when jsonfg appears in the href. HTML scores 0.
TEST(OGCLinks, RepresentationScoresAndPick) {
  struct Case {
    OGCLink link;
    int want;
  } scores[] = {
      {{"items", "a", "", "", ""}, 40},
      {{"items", "a", "application/json", "", ""}, 70},
      {{"items", "a", "application/geo+json; charset=utf-8", "", ""}, 90},
      {{"items", "a", "application/vnd.geo+json", "", "\"rfc7946\""}, 100},
      {{"items", "a?f=jsonfg", "application/geo+json", "", ""}, 80},
      {{"items", "a", "text/html", "", ""}, 0},
  };
  for (const auto& c : scores) EXPECT_EQ(RepresentationScore(c.link), c.want) << c.link.type;

  // The rels cover the plain, full-URI and prefixed forms, and the last link has a blank href.
  std::vector<OGCLink> links = {
      {"items", "html", "text/html", "", ""},
      {"http://www.opengis.net/def/rel/ogc/1.0/items", "geo", "application/geo+json", "", ""},
      {"ogc:items", "rfc", "application/geo+json", "", "[\"http://www.opengis.net/def/profile/OGC/0/rfc7946\"]"},
      {"next", "  ", "application/json", "", ""},
  };
  // PickLinkHref takes the highest score (the rfc7946 profile), while LinkHRef takes the first
  // match in document order.
  EXPECT_EQ(PickLinkHref(links, "items"), "rfc");
  EXPECT_EQ(LinkHRef(links, "items"), "html");
  // A score must beat 0, so a lone HTML link yields nothing.
  EXPECT_EQ(PickLinkHref({links[0]}, "items"), "");
  // The blank href is skipped, leaving no next link.
  EXPECT_EQ(LinkHRef(links, "next"), "");
  EXPECT_FALSE(LinkRelMatch("alternate", "next"));
  // Resolving "../c" from "/a/b" climbs to the root and drops the query.
  EXPECT_EQ(ResolveRef("http://h/a/b?x=1", "../c"), "http://h/c");
  EXPECT_EQ(ResolveRef("http://h/a", "  "), "");
}

// The four entries exercise string numbers, the name fallback, a null itemCount, an entry without
// an id, and an id that needs escaping.
TEST(OGCCollections, CRSCountsAndItemsLinks) {
  auto doc = nlohmann::json::parse(R"({"collections": [
    {"id": "roads", "extent": {"spatial": {"bbox": [[5.5, "45", 6.25, 46]],
       "crs": "http://www.opengis.net/def/crs/OGC/1.3/CRS84"}},
     "crs": ["http://www.opengis.net/def/crs/OGC/1.3/CRS84",
             "http://www.opengis.net/def/crs/EPSG/0/3857"],
     "itemCount": "1200",
     "links": [{"rel": "items", "href": "r.html", "type": "text/html"},
               {"rel": "items", "href": "r.json", "type": "application/geo+json"}]},
    {"name": "parcels", "itemCount": null, "numberMatched": 35, "storageCrs": "EPSG:2056",
     "links": [{"rel": "items", "href": "p.html", "type": "text/html"}]},
    {"title": "no id"},
    {"id": "a b/c", "itemCount": 0}
  ]})");
  auto cols = ParseOAPIFCollections(doc, "http://h/api/collections/");
  // The entry with only a title is dropped.
  ASSERT_EQ(cols.size(), 3u);
  // The extent CRS becomes the primary, so the matching first list entry is not added again.
  EXPECT_EQ(cols[0].crs, "EPSG:4326");
  EXPECT_EQ(cols[0].other_crs, std::vector<std::string>{"EPSG:3857"});
  // The string "45" in the box is read as a number.
  EXPECT_EQ(cols[0].extent, (std::vector<double>{5.5, 45, 6.25, 46}));
  EXPECT_EQ(cols[0].feature_count, 1200);
  // The geo+json items link beats the HTML one and resolves against the collections URL.
  EXPECT_EQ(cols[0].items_url, "http://h/api/collections/r.json");
  EXPECT_EQ(cols[1].id, "parcels");
  EXPECT_EQ(cols[1].title, "parcels");
  // A null itemCount falls back to numberMatched.
  EXPECT_EQ(cols[1].feature_count, 35);
  EXPECT_EQ(cols[1].crs, "EPSG:2056");
  // With only an HTML items link, the URL is built from the base and the id.
  EXPECT_EQ(cols[1].items_url, "http://h/api/collections/parcels/items");
  // An explicit count of 0 is kept rather than replaced.
  EXPECT_EQ(cols[2].feature_count, 0);
  // The space and the slash in the id are percent-encoded.
  EXPECT_EQ(cols[2].items_url, "http://h/api/collections/a%20b%2Fc/items");
}

TEST(OGCCapabilities, Documents) {
  // The three documents cover WFS 1.0 (SRS and LatLongBoundingBox), 1.1 (prefixed, with OtherSRS)
  // and 2.0 (DefaultCRS, one box that does not parse).
  const std::string wfs10 = R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<WFS_Capabilities version="1.0.0" xmlns="http://www.opengis.net/wfs">
 <Service><Name>WFS</Name><Title>Städte</Title></Service>
 <FeatureTypeList><FeatureType><Name>towns</Name><SRS>EPSG:26915</SRS>
  <LatLongBoundingBox minx="-97.5" miny="43" maxx="-89" maxy="49.4"/></FeatureType>
  <FeatureType><Title>nameless</Title></FeatureType>
 </FeatureTypeList></WFS_Capabilities>)";
  const std::string wfs11 = R"(<wfs:WFS_Capabilities version="1.1.0" xmlns:wfs="w" xmlns:ows="o">
 <ows:ServiceIdentification><ows:Title>Roads 1.1</ows:Title></ows:ServiceIdentification>
 <wfs:FeatureTypeList><wfs:FeatureType><wfs:Name>ms:roads</wfs:Name><wfs:Title>Roads</wfs:Title>
  <wfs:Abstract>All roads</wfs:Abstract>
  <wfs:DefaultSRS>urn:ogc:def:crs:EPSG::4326</wfs:DefaultSRS>
  <wfs:OtherSRS>EPSG:3857</wfs:OtherSRS><wfs:OtherSRS>urn:ogc:def:crs:EPSG::4326</wfs:OtherSRS>
  <ows:WGS84BoundingBox><ows:LowerCorner>-10 40</ows:LowerCorner>
   <ows:UpperCorner>5 55</ows:UpperCorner></ows:WGS84BoundingBox>
 </wfs:FeatureType></wfs:FeatureTypeList></wfs:WFS_Capabilities>)";
  const std::string wfs20 = R"(<wfs:WFS_Capabilities version="2.0.0" xmlns:wfs="w" xmlns:ows="o">
 <ows:ServiceIdentification><ows:Title>Roads</ows:Title></ows:ServiceIdentification>
 <FeatureTypeList>
  <FeatureType><Name>ms:roads</Name><Title>Roads</Title><DefaultCRS>urn:ogc:def:crs:EPSG::4326</DefaultCRS>
   <ows:WGS84BoundingBox><ows:LowerCorner>-10 40</ows:LowerCorner><ows:UpperCorner>5 55</ows:UpperCorner></ows:WGS84BoundingBox></FeatureType>
  <FeatureType><Name>ms:rivers</Name><DefaultCRS>urn:ogc:def:crs:EPSG::4326</DefaultCRS>
   <ows:WGS84BoundingBox><ows:LowerCorner>-10 40</ows:LowerCorner><ows:UpperCorner>5 bad</ows:UpperCorner></ows:WGS84BoundingBox></FeatureType>
 </FeatureTypeList></wfs:WFS_Capabilities>)";

  auto s10 = ParseWFSCapabilities(wfs10);
  ASSERT_TRUE(s10) << s10.error().Text();
  EXPECT_EQ(s10->version, "1.0.0");
  EXPECT_EQ(s10->display_protocol, "WFS 1.0");
  EXPECT_EQ(s10->title, "Städte");  // the bytes as sent, not re-encoded from Latin-1
  // The feature type with a title but no Name is not listed, and the title falls back to the name.
  ASSERT_EQ(s10->collections.size(), 1u);
  EXPECT_EQ(s10->collections[0].title, "towns");
  EXPECT_EQ(s10->collections[0].crs, "EPSG:26915");
  EXPECT_EQ(s10->collections[0].extent, (std::vector<double>{-97.5, 43, -89, 49.4}));

  auto s11 = ParseWFSCapabilities(wfs11);
  ASSERT_TRUE(s11) << s11.error().Text();
  EXPECT_EQ(s11->display_protocol, "WFS 1.1");
  EXPECT_EQ(s11->title, "Roads 1.1");
  ASSERT_EQ(s11->collections.size(), 1u);
  const Collection& roads = s11->collections[0];
  EXPECT_EQ(roads.id, "ms:roads");
  EXPECT_EQ(roads.description, "All roads");
  // The urn DefaultSRS is normalized to its EPSG code.
  EXPECT_EQ(roads.crs, "EPSG:4326");
  EXPECT_EQ(roads.extent, (std::vector<double>{-10, 40, 5, 55}));

  auto s20 = ParseWFSCapabilities(wfs20);
  ASSERT_TRUE(s20) << s20.error().Text();
  EXPECT_EQ(s20->version, "2.0.0");
  EXPECT_EQ(s20->display_protocol, "WFS 2.0");
  ASSERT_EQ(s20->collections.size(), 2u);
  // Without a Title the name is used, and the unreadable corner "5 bad" leaves the extent empty
  // rather than partly filled.
  EXPECT_EQ(s20->collections[1].title, "ms:rivers");
  EXPECT_TRUE(s20->collections[1].extent.empty());

  // Without a version attribute the version is taken as 2.0.0.
  auto bare = ParseWFSCapabilities("<WFS_Capabilities><FeatureTypeList/></WFS_Capabilities>");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->version, "2.0.0");
  EXPECT_TRUE(bare->collections.empty());

  // Both a truncated document and an empty body must fail with the invalid-response wording.
  for (const std::string& broken : {wfs20.substr(0, wfs20.size() / 2), std::string("")}) {
    auto r = ParseWFSCapabilities(broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The service returned an invalid response.");
  }
  // An entity pointing at a local file is never read.
  auto xxe = ParseWFSCapabilities(
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
      "<WFS_Capabilities><Service><Title>&x;</Title></Service></WFS_Capabilities>");
  // Parsing may refuse the document outright; if it succeeds, the entity must not expand into the
  // title.
  if (xxe) {
    EXPECT_EQ(xxe->title, "");
  }
}

// The expected URLs show query keys in sorted order. Existing parameters are kept and request is
// replaced, while service keeps a value already given under that exact name. An upper-case SERVICE
// is a separate key and stays.
TEST(OGCRequestURLs, CapabilitiesAndGetFeature) {
  struct CapsCase {
    std::string in, want;
  } caps[] = {
      {"http://h/wfs", "http://h/wfs?request=GetCapabilities&service=WFS"},
      {"http://h/wfs?service=WFS&version=1.1.0",
       "http://h/wfs?request=GetCapabilities&service=WFS&version=1.1.0"},
      {"http://h/wfs?SERVICE=WFS", "http://h/wfs?SERVICE=WFS&request=GetCapabilities&service=WFS"},
      {"http://h/wfs?service=WMS&request=x", "http://h/wfs?request=GetCapabilities&service=WMS"},
  };
  for (const auto& c : caps) {
    auto u = security::ParseURL(c.in);
    ASSERT_TRUE(u);
    EXPECT_EQ(WFSCapabilitiesURL(*u), c.want);
  }

  auto u = security::ParseURL("http://h/mapserv?map=roads&typeName=old&outputFormat=gml3");
  ASSERT_TRUE(u);
  std::vector<double> box = {5.5, 45, 6.25, 46};
  // For 2.0 the count, startIndex and typeNames names are used, a JSON outputFormat replaces the
  // given one, the old typeName is dropped and the box is percent-encoded.
  EXPECT_EQ(GetFeatureURL(*u, "2.0.0", "ms:roads", 250, 500, true, box),
            "http://h/mapserv?bbox=5.5%2C45%2C6.25%2C46&count=250&map=roads"
            "&outputFormat=application%2Fjson&request=GetFeature&service=WFS&startIndex=500"
            "&typeNames=ms%3Aroads&version=2.0.0");
  // For 1.1 without JSON: maxFeatures and typeName are used, outputFormat is removed, a zero start
  // index is omitted, and a box of three values is ignored.
  EXPECT_EQ(GetFeatureURL(*u, "1.1.0", "ms:roads", 250, 0, false, {1, 2, 3}),
            "http://h/mapserv?map=roads&maxFeatures=250&request=GetFeature&service=WFS"
            "&typeName=ms%3Aroads&version=1.1.0");

  // The page size replaces the existing limit, the box is added and other parameters stay.
  auto items = ItemsURL("http://h/c/roads/items?f=json&limit=5", 1000, box);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, "http://h/c/roads/items?bbox=5.5%2C45%2C6.25%2C46&f=json&limit=1000");
  // A relative items URL is refused.
  EXPECT_FALSE(ItemsURL("/relative/items", 10, {}));

  // Numbers are written without exponents in either direction.
  EXPECT_EQ(FormatBBox({0.1, -1e-7, 1e21, 12345678.125}),
            "0.1,-0.0000001,1000000000000000000000,12345678.125");
  // Surrounding space and the fragment are removed.
  EXPECT_EQ(CanonicalURL(" http://h/p?a=1#frag "), "http://h/p?a=1");
}

TEST(OGCPages, ReadAndWrite) {
  // numberMatched is a non-numeric string here, and the first next link is HTML.
  auto page = ParseFeatureCollection(R"({"type":"FeatureCollection","numberMatched":"unknown",
    "crs":{"type":"name"},"features":[{"type":"Feature", "id": 1,"properties":{"b":1,"a":2}}],
    "links":[{"rel":"next","href":"n.html","type":"text/html"},{"rel":"next","href":"n2"}]})");
  ASSERT_TRUE(page) << page.error().Text();
  // An unreadable numberMatched leaves matched at 0, meaning unknown.
  EXPECT_EQ(page->matched, 0);
  EXPECT_EQ(page->returned, 1);
  // The HTML next link loses to the one without a type.
  EXPECT_EQ(page->next, "n2");
  // Members keep the order the service wrote them in.
  EXPECT_EQ(page->features[0], R"({"type":"Feature","id":1,"properties":{"b":1,"a":2}})");
  // Top-level keys come out sorted, with the raw crs copied through.
  EXPECT_EQ(EncodeFeatureCollection(page->features, page->crs),
            R"({"crs":{"type":"name"},"features":[{"type":"Feature","id":1,"properties":{"b":1,"a":2}}],"type":"FeatureCollection"})");
  // A crs of "null" leaves the member out.
  EXPECT_EQ(EncodeFeatureCollection({}, "null"), R"({"features":[],"type":"FeatureCollection"})");

  // totalFeatures stands in for numberMatched, and a fractional numberReturned is truncated.
  auto totals = ParseFeatureCollection(R"({"totalFeatures":7,"numberReturned":2.9,"features":[]})");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->matched, 7);
  EXPECT_EQ(totals->returned, 2);

  // A single Feature, truncated text and a top-level array are all rejected with the same wording.
  for (const char* bad : {R"({"type":"Feature"})", "{", "[]"}) {
    auto r = ParseFeatureCollection(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "The service returned an invalid response.");
  }
}

}  // namespace
}  // namespace mirelo::ogcfeatures
