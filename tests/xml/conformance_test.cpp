// SPDX-License-Identifier: LGPL-2.1-or-later
// Tables of small documents, one per rule of reading: each is accepted
// with the names and values XML gives it, or refused with the fault that
// names why. Both roads (the tree and the visitor) must judge alike.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xmlnode-private.h"
#include "xmlnode.h"

namespace {

using xml::Fault;

// The tree as one line: tag(attribute="value" ...)[children...].
std::string dump (const xmlnode *node) {
  std::string out = node->name;
  out += '(';
  const char *cursor = node->attributes;
  for (guint i = 0; i < node->n_attributes; i++) {
    const char *value;
    const char *name = xmlnode_attribute_next (&cursor, &value);
    if (i)
      out += ' ';
    out += std::string (name) + "=\"" + value + "\"";
  }
  out += ')';
  if (node->children) {
    out += '[';
    for (GList *l = node->children; l; l = l->next) {
      if (l != node->children)
        out += ',';
      out += dump (static_cast<const xmlnode *> (l->data));
    }
    out += ']';
  }
  return out;
}

struct Case {
  const char *name;
  std::string text;
  std::string tree;   // the dump of an accepted document; empty when refused
  Fault fault;        // the refusal; Fault::none when accepted
  std::string says;   // a part of the refusal's message, or empty
};

void PrintTo (const Case &c, std::ostream *os) {
  *os << c.name;
}

std::string case_name (const ::testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

void noop (const xml::VisitedElement *, void *) {}

class Rule : public ::testing::TestWithParam<Case> {
 protected:
  void judge () {
    const Case &c = GetParam ();
    xml::LoadReport report;
    xmlnode *root = xml::load_buffer (c.text.data (), c.text.size (), &report);
    if (c.fault == Fault::none) {
      ASSERT_NE (root, nullptr) << report.refusal << " at " << report.refusal_offset;
      EXPECT_EQ (dump (root), c.tree);
    } else {
      EXPECT_EQ (root, nullptr) << dump (root);
      EXPECT_EQ (report.fault, c.fault) << report.refusal;
      EXPECT_NE (report.refusal.find (c.says), std::string::npos) << report.refusal;
    }
    xmlnode_free_tree (root);
    xml::LoadReport walked;
    EXPECT_EQ (xml::visit_buffer (c.text.data (), c.text.size (), noop, nullptr, &walked), c.fault == Fault::none);
    EXPECT_EQ (walked.fault, report.fault) << walked.refusal;
  }
};

// --- The document type declaration ---

class DoctypeRule : public Rule {};

// Catches an internal subset skipped unread (declarations that break
// their grammar accepted), an entity left unexpanded or expanded wrongly
// (its character references, white space or nesting), and a declaration
// that changes what the document says taken in silence.
TEST_P (DoctypeRule, ReadAsXmlSays) {
  judge ();
}

INSTANTIATE_TEST_SUITE_P (
    Cases, DoctypeRule,
    ::testing::Values (
        Case{"ExternalIdentifierOnly",
             "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node name=\"/\"/>",
             "node(name=\"/\")", Fault::none, ""},
        Case{"EmptySubset", "<!DOCTYPE s []><s/>", "s()", Fault::none, ""},
        // The search for the declaration must pass over a ">" that ends no
        // comment or processing instruction, and start after the XML
        // declaration, however that is spelled.
        Case{"AfterPrologMarkup",
             "<?xml version=\"1.0\"?>\n<!-- a > b -> c -->\n<?p x > y?>\n<!DOCTYPE s [<!ENTITY e \"x\">]><s n=\"&e;\"/>",
             "s(n=\"x\")", Fault::none, ""},
        Case{"AfterUsualDeclaration",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE s [<!ENTITY e \"x\">]><s n=\"&e;\"/>",
             "s(n=\"x\")", Fault::none, ""},
        Case{"EveryDeclarationKind",
             "<!DOCTYPE s [\n<!ELEMENT s (t|u)*>\n<!ELEMENT t EMPTY>\n<!ELEMENT u (#PCDATA|t)*>\n"
             "<!ELEMENT v ((t,u?)+|ANY2)>\n<!ATTLIST s a CDATA #IMPLIED b CDATA #REQUIRED>\n"
             "<!NOTATION n PUBLIC \"pub\">\n<!NOTATION m SYSTEM \"sys\">\n<!ENTITY % p \"x\">\n"
             "<!ENTITY un SYSTEM \"u.bin\" NDATA n>\n<!-- c --><?pi data?>\n]>\n<s b=\"1\"/>",
             "s(b=\"1\")", Fault::none, ""},
        Case{"EntityInValue", "<!DOCTYPE s [<!ENTITY e \"expanded\">]><s n=\"[&e;]\"/>", "s(n=\"[expanded]\")",
             Fault::none, ""},
        Case{"NestedEntities", "<!DOCTYPE s [<!ENTITY a \"A&b;A\"><!ENTITY b \"B\">]><s n=\"&a;&a;\"/>",
             "s(n=\"ABAABA\")", Fault::none, ""},
        // A character reference in the value is replaced at declaration:
        // "&#38;#60;" leaves "&#60;", read as "<" at use; a tab written
        // as "&#9;" is white space at use, and becomes a space.
        Case{"CharacterReferencesAtDeclaration",
             "<!DOCTYPE s [<!ENTITY lt2 \"&#38;#60;\"><!ENTITY tab \"a&#9;b\">]><s n=\"&lt2;|&tab;\"/>",
             "s(n=\"<|a b\")", Fault::none, ""},
        Case{"EntityOfTextInContent", "<!DOCTYPE s [<!ENTITY e \"text &amp; more\">]><s>&e;<t/></s>", "s()[t()]",
             Fault::none, ""},
        Case{"FirstDeclarationBinds", "<!DOCTYPE s [<!ENTITY e \"one\"><!ENTITY e \"two\">]><s n=\"&e;\"/>",
             "s(n=\"one\")", Fault::none, ""},
        Case{"GreaterThanInsideLiterals", "<!DOCTYPE s [<!ENTITY e \"]>\"><!-- ]> --><?p ]>?>]><s n=\"&e;\"/>",
             "s(n=\"]>\")", Fault::none, ""},
        Case{"UnreferencedEntityWithMarkup", "<!DOCTYPE s [<!ENTITY e \"<t/>\">]><s/>", "s()", Fault::none, ""},
        // An entity's elements join the tree where it is referred to, in
        // document order, nested entities included.
        Case{"EntityWithMarkupInContent", "<!DOCTYPE s [<!ENTITY e \"<t/>\">]><s><a/>&e;<b/></s>",
             "s()[a(),t(),b()]", Fault::none, ""},
        Case{"MarkupFromCharacterReference", "<!DOCTYPE s [<!ENTITY e \"&#60;t/>\">]><s>&e;</s>", "s()[t()]",
             Fault::none, ""},
        Case{"NestedEntitiesWithMarkup",
             "<!DOCTYPE s [<!ENTITY i \"<u n='&v;'/>\"><!ENTITY v \"1\"><!ENTITY e \"<t>&i;&i;</t>\">]><s>&e;</s>",
             "s()[t()[u(n=\"1\"),u(n=\"1\")]]", Fault::none, ""},
        // Outside the root a reference is text out of place, even when its
        // entity's text is empty or an element.
        Case{"EntityAfterRoot", "<!DOCTYPE s [<!ENTITY e \"\">]><s/>&e;", "", Fault::text_outside_root, ""},
        // The replacement text must be well-formed content on its own.
        Case{"EntityOpensElement", "<!DOCTYPE s [<!ENTITY e \"<t>\">]><s>&e;</t></s>", "",
             Fault::malformed_entity_text, "\"&e;\""},
        Case{"EntityClosesElement", "<!DOCTYPE s [<!ENTITY e \"</t><t>\">]><s><t>&e;</t></s>", "",
             Fault::malformed_entity_text, "\"&e;\""},
        Case{"EntityCutsTag", "<!DOCTYPE s [<!ENTITY e \"<t a='1'\">]><s>&e;/></s>", "",
             Fault::malformed_entity_text, ""},
        // A comment that "<!-->" opens goes on to the next "-->": the
        // reference inside it is text, not an entity to expand.
        Case{"CommentOpenedWithCloseLookalike",
             "<!DOCTYPE s [<!ENTITY e \"--><t/><!--\">]><s><!-->&e;--></s>", "s()", Fault::none, ""},
        Case{"EntityAmpersandFromCharacterReference", "<!DOCTYPE s [<!ENTITY e \"&#38;\">]><s>&e;</s>", "",
             Fault::malformed_reference, ""},
        // A fault inside an entity's elements is placed at the reference.
        Case{"DuplicateAttributeInEntity", "<!DOCTYPE s [<!ENTITY e \"<t a='1' a='2'/>\">]><s>&e;</s>", "",
             Fault::duplicate_attribute, ""},
        Case{"LessThanFromEntityInValue", "<!DOCTYPE s [<!ENTITY e \"a<b\">]><s n=\"&e;\"/>", "",
             Fault::lt_in_attribute, ""},
        Case{"RecursiveEntity", "<!DOCTYPE s [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]><s n=\"&a;\"/>", "",
             Fault::recursive_entity, ""},
        Case{"RecursiveEntityInContent", "<!DOCTYPE s [<!ENTITY a \"x&a;\">]><s>&a;</s>", "",
             Fault::recursive_entity, "\"&a;\""},
        Case{"ExternalEntityInContent", "<!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><s>&x;</s>", "",
             Fault::external_entity, "\"&x;\""},
        Case{"ExternalEntityInValue", "<!DOCTYPE s [<!ENTITY x SYSTEM \"x.xml\">]><s n=\"&x;\"/>", "",
             Fault::external_entity, ""},
        Case{"UnparsedEntity", "<!DOCTYPE s [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"u\" NDATA n>]><s>&u;</s>",
             "", Fault::unparsed_entity, ""},
        Case{"UndeclaredWithInternalSubset", "<!DOCTYPE s [<!ENTITY e \"x\">]><s n=\"&f;\"/>", "",
             Fault::undeclared_entity, "\"&f;\""},
        Case{"UndeclaredWithExternalSubset", "<!DOCTYPE s SYSTEM \"s.dtd\"><s n=\"&f;\"/>", "",
             Fault::entity_in_external_subset, "external DTD subset"},
        Case{"UndeclaredStandaloneWithExternalSubset",
             "<?xml version=\"1.0\" standalone=\"yes\"?><!DOCTYPE s SYSTEM \"s.dtd\"><s n=\"&f;\"/>", "",
             Fault::undeclared_entity, ""},
        Case{"BillionLaughs",
             [] {
               std::string t = "<!DOCTYPE s [<!ENTITY l0 \"lol\">";
               for (int i = 1; i <= 9; i++) {
                 t += "<!ENTITY l" + std::to_string (i) + " \"";
                 for (int k = 0; k < 10; k++)
                   t += "&l" + std::to_string (i - 1) + ";";
                 t += "\">";
               }
               return t + "]><s>&l9;</s>";
             }(),
             "", Fault::entity_amplification, ""},
        // Defaults go after the attributes given, in declaration order; a
        // given one keeps its value.
        Case{"AttributeDefault", "<!DOCTYPE s [<!ATTLIST s a CDATA \"1\" b CDATA #IMPLIED c CDATA '3'>]><s x=\"0\" c=\"9\"/>",
             "s(x=\"0\" c=\"9\" a=\"1\")", Fault::none, ""},
        Case{"FixedAttribute", "<!DOCTYPE s [<!ATTLIST s a CDATA #FIXED \"1\">]><s><s a=\"1\"/></s>",
             "s(a=\"1\")[s(a=\"1\")]", Fault::none, ""},
        // The first declaration of an attribute binds, across lists.
        Case{"FirstAttributeDeclarationBinds",
             "<!DOCTYPE s [<!ATTLIST s a CDATA \"1\"><!ATTLIST s a CDATA \"2\" b NMTOKEN ' x '>]><s/>",
             "s(a=\"1\" b=\"x\")", Fault::none, ""},
        // A default is decoded once: references, white space, entities.
        Case{"DefaultDecoded", "<!DOCTYPE s [<!ENTITY e \"&lt;\"><!ATTLIST s a CDATA \"&e;&#9;&amp;\tb\">]><s/>",
             "s(a=\"<\t& b\")", Fault::none, ""},
        Case{"LessThanInDefault", "<!DOCTYPE s [<!ATTLIST s a CDATA \"<\">]><s/>", "", Fault::lt_in_attribute, ""},
        Case{"UndeclaredEntityInDefault", "<!DOCTYPE s [<!ATTLIST s a CDATA \"&e;\"><!ENTITY e \"x\">]><s/>", "",
             Fault::undeclared_entity, ""},
        // Values of types other than CDATA lose their outer spaces and
        // runs of spaces; a tab written as a reference stays.
        Case{"TokenizedType", "<!DOCTYPE s [<!ATTLIST s a NMTOKENS #IMPLIED>]><s a=\" 1 \n  2&#9;3 \" b=\" c \"/>",
             "s(a=\"1 2\t3\" b=\" c \")", Fault::none, ""},
        Case{"EnumeratedType",
             "<!DOCTYPE s [<!NOTATION n SYSTEM 'n'><!ATTLIST s a (x|y) #IMPLIED b NOTATION (n) 'n' c ID #IMPLIED>]>"
             "<s a=\" x \" c=\"&#32;i&#32;\"/>",
             "s(a=\"x\" c=\"i\" b=\"n\")", Fault::none, ""},
        Case{"BadAttributeType", "<!DOCTYPE s [<!ATTLIST s a STRING #IMPLIED>]><s/>", "", Fault::malformed_doctype, ""},
        // A parameter entity's text is read as declarations in its place.
        Case{"ParameterEntityReference",
             "<!DOCTYPE s [<!ENTITY % p \"<!ENTITY e 'x'><!ATTLIST s b CDATA 'y'>\">%p;]><s n=\"&e;\"/>",
             "s(n=\"x\" b=\"y\")", Fault::none, ""},
        Case{"RecursiveParameterEntity", "<!DOCTYPE s [<!ENTITY % p \"&#37;p;\">%p;]><s/>", "",
             Fault::recursive_entity, "%p;"},
        // Its text holds whole declarations: one cut off at its end is
        // malformed even where the subset goes on to finish it.
        Case{"ParameterEntityCutsDeclaration", "<!DOCTYPE s [<!ENTITY % p \"<!ATTLIST s\">%p; a CDATA 'x'>]><s/>", "",
             Fault::malformed_doctype, ""},
        // After a parameter entity that is not read, entity and attribute
        // declarations are checked but not processed; references to what
        // it might declare are passed over in content, refused in values.
        Case{"UnreadParameterEntity",
             "<!DOCTYPE s [<!ENTITY % x SYSTEM \"x.ent\">%x;<!ATTLIST s a CDATA \"1\"><!ENTITY e \"<t/>\">]>"
             "<s>&e;<u/></s>",
             "s()[u()]", Fault::none, ""},
        Case{"UnreadParameterEntityValue", "<!DOCTYPE s [%x;]><s a=\"&e;\"/>", "", Fault::entity_in_external_subset,
             "parameter entity"},
        Case{"UndeclaredParameterEntityStandalone",
             "<?xml version=\"1.0\" standalone=\"yes\"?><!DOCTYPE s [%x;]><s/>", "", Fault::undeclared_entity,
             "%x;"},
        Case{"UndeclaredAfterParameterEntities",
             "<!DOCTYPE s [<!ENTITY % p \"<!ENTITY e 'x'>\">%p;]><s a=\"&e;\">&f;<t/></s>", "s(a=\"x\")[t()]",
             Fault::none, ""},
        Case{"UndeclaredInValueAfterParameterEntities", "<!DOCTYPE s [<!ENTITY % p \"\">%p;]><s a=\"&f;\"/>", "",
             Fault::entity_in_external_subset, "parameter entities"},
        Case{"UndeclaredInContentWithExternalSubset", "<!DOCTYPE s SYSTEM \"s.dtd\"><s>&f;<t/></s>", "s()[t()]",
             Fault::none, ""},
        Case{"ParameterEntityInsideDeclaration", "<!DOCTYPE s [<!ENTITY % p \"x\"><!ENTITY e \"%p;\">]><s/>", "",
             Fault::malformed_doctype, ""},
        Case{"UnknownDeclaration", "<!DOCTYPE s [<!ELEMENTS s ANY>]><s/>", "", Fault::malformed_doctype, ""},
        Case{"ConditionalSection", "<!DOCTYPE s [<![INCLUDE[<!ELEMENT s ANY>]]>]><s/>", "", Fault::malformed_doctype,
             ""},
        Case{"MixedContentWithoutStar", "<!DOCTYPE s [<!ELEMENT s (#PCDATA|t)>]><s/>", "", Fault::malformed_doctype,
             ""},
        Case{"MixedSeparators", "<!DOCTYPE s [<!ELEMENT s (a,b|c)>]><s/>", "", Fault::malformed_doctype, ""},
        Case{"UnquotedEntityValue", "<!DOCTYPE s [<!ENTITY e x>]><s/>", "", Fault::malformed_doctype, ""},
        Case{"BadPublicIdentifier", "<!DOCTYPE s PUBLIC \"a{b}\" \"s.dtd\"><s/>", "", Fault::malformed_doctype, ""},
        Case{"BareAmpersandInEntityValue", "<!DOCTYPE s [<!ENTITY e \"a&b\">]><s/>", "", Fault::malformed_reference,
             ""},
        Case{"ControlReferenceInEntityValue", "<!DOCTYPE s [<!ENTITY e \"&#1;\">]><s/>", "",
             Fault::forbidden_reference, ""},
        Case{"DoubleHyphenInSubsetComment", "<!DOCTYPE s [<!-- a -- b -->]><s/>", "", Fault::malformed_comment, ""},
        Case{"UnclosedSubset", "<!DOCTYPE s [<!ENTITY e \"x\">", "", Fault::malformed_doctype, ""},
        Case{"NoNameInDoctype", "<!DOCTYPE [<!ENTITY e \"x\">]><s/>", "", Fault::malformed_doctype, ""}),
    case_name);

// --- Entity references without a document type declaration ---

class ReferenceRule : public Rule {};

// Catches an undeclared "&name;" kept as written in a value or in text
// (the document is not well-formed), and a predefined one refused.
TEST_P (ReferenceRule, UndeclaredEntitiesAreRefused) {
  judge ();
}

INSTANTIATE_TEST_SUITE_P (
    Cases, ReferenceRule,
    ::testing::Values (Case{"Predefined", "<s n=\"&lt;&gt;&amp;&apos;&quot;\">&lt;&amp;</s>", "s(n=\"<>&'\"\")",
                            Fault::none, ""},
                       Case{"UndeclaredInValue", "<s n=\"&lol9;\"/>", "", Fault::undeclared_entity, "\"&lol9;\""},
                       Case{"UndeclaredInText", "<s>a &foo; b</s>", "", Fault::undeclared_entity, "\"&foo;\""},
                       Case{"UndeclaredInNestedText", "<s><t>&a.b-c:d;</t></s>", "", Fault::undeclared_entity, ""},
                       Case{"PredefinedNamesAreCaseSensitive", "<s n=\"&LT;\"/>", "", Fault::undeclared_entity, ""}),
    case_name);

// --- Names beyond ASCII ---

class NameRule : public Rule {};

// Catches names that start with a combining character or an extender,
// or hold a character no name may hold, taken because pugixml takes every
// byte beyond ASCII, and letters of other scripts refused.
TEST_P (NameRule, NamesFollowTheUnicodeClasses) {
  judge ();
}

INSTANTIATE_TEST_SUITE_P (
    Cases, NameRule,
    ::testing::Values (
        Case{"LettersOfOtherScripts", "<\xC3\xA9l\xC3\xA9ment \xCE\xB1=\"1\" \xE6\x97\xA5\xE6\x9C\xAC=\"2\"/>",
             "\xC3\xA9l\xC3\xA9ment(\xCE\xB1=\"1\" \xE6\x97\xA5\xE6\x9C\xAC=\"2\")", Fault::none, ""},
        Case{"CombiningAndExtenderInside", "<a\xCC\x80\xC2\xB7/>", "a\xCC\x80\xC2\xB7()", Fault::none, ""},
        Case{"SupplementaryPlane", "<\xF0\x90\x80\x80/>", "\xF0\x90\x80\x80()", Fault::none, ""},
        Case{"TagStartsWithCombiningCharacter", "<\xCC\x80x/>", "", Fault::bad_name, ""},
        Case{"TagStartsWithExtender", "<\xC2\xB7x/>", "", Fault::bad_name, ""},
        Case{"AttributeStartsWithCombiningCharacter", "<s \xCC\x80=\"1\"/>", "", Fault::bad_name, ""},
        Case{"MultiplicationSignInTag", "<a\xC3\x97/>", "", Fault::bad_name, ""},
        Case{"NoBreakSpaceInTag", "<a\xC2\xA0/>", "", Fault::bad_name, ""},
        Case{"PrivateUseBeyondNames", "<a\xF3\xB0\x80\x80/>", "", Fault::bad_name, ""},
        Case{"EntityNameStartsWithCombiningCharacter", "<!DOCTYPE s [<!ENTITY \xCC\x80 \"x\">]><s/>", "",
             Fault::malformed_doctype, ""},
        Case{"PiTargetStartsWithCombiningCharacter", "<s><?\xCC\x80x?></s>", "", Fault::bad_name, ""}),
    case_name);

// --- Encodings ---

std::string utf16 (const std::string &ascii, bool big_endian, bool bom) {
  std::string out = bom ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
  for (char c : ascii)
    out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

class EncodingRule : public Rule {};

// Catches a declared encoding ignored (bytes kept raw, as mojibake), an
// unknown one accepted, bytes invalid in the declared encoding taken, and
// a declaration that contradicts the byte order mark or the first bytes.
TEST_P (EncodingRule, DeclarationIsHonoured) {
  judge ();
}

INSTANTIATE_TEST_SUITE_P (
    Cases, EncodingRule,
    ::testing::Values (
        Case{"Latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><s n=\"caf\xE9\"/>", "s(n=\"caf\xC3\xA9\")",
             Fault::none, ""},
        Case{"Windows1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><s n=\"\x80\x93\"/>",
             "s(n=\"\xE2\x82\xAC\xE2\x80\x9C\")", Fault::none, ""},
        Case{"ShiftJis", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><\x93\xFA n=\"\x96\x7B\"/>",
             "\xE6\x97\xA5(n=\"\xE6\x9C\xAC\")", Fault::none, ""},
        Case{"EucJp", "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><s n=\"\xC6\xFC\"/>", "s(n=\"\xE6\x97\xA5\")",
             Fault::none, ""},
        Case{"AsciiDeclared", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><s n=\"plain\"/>", "s(n=\"plain\")",
             Fault::none, ""},
        Case{"Utf16LittleEndianWithMark", utf16 ("<?xml version=\"1.0\" encoding=\"UTF-16\"?><s n=\"x\"/>", false, true),
             "s(n=\"x\")", Fault::none, ""},
        Case{"Utf16BigEndianWithoutMark", utf16 ("<?xml version=\"1.0\" encoding=\"UTF-16BE\"?><s/>", true, false),
             "s()", Fault::none, ""},
        Case{"Utf8DeclaredInLowerCase", "<?xml version=\"1.0\" encoding=\"utf-8\"?><s n=\"\xC3\xA9\"/>",
             "s(n=\"\xC3\xA9\")", Fault::none, ""},
        Case{"Utf8DeclaredInMixedCase", "<?xml version='1.0' encoding='Utf-8'?><s/>", "s()", Fault::none, ""},
        Case{"Utf8MarkDeclaringUtf8", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><s/>", "s()",
             Fault::none, ""},
        Case{"UnknownEncoding", "<?xml version=\"1.0\" encoding=\"x-no-such-code\"?><s/>", "",
             Fault::unknown_encoding, "\"x-no-such-code\""},
        Case{"AsciiWithEightBitBytes", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><s n=\"caf\xE9\"/>", "",
             Fault::invalid_encoded_bytes, ""},
        Case{"InvalidShiftJis", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><s n=\"\x81\"/>", "",
             Fault::invalid_encoded_bytes, ""},
        Case{"Utf16DeclaredOnAsciiBytes", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><s/>", "",
             Fault::encoding_mismatch, ""},
        Case{"Utf16MarkDeclaringUtf8", utf16 ("<?xml version=\"1.0\" encoding=\"utf-8\"?><s/>", false, true), "",
             Fault::encoding_mismatch, ""},
        Case{"Utf8MarkDeclaringLatin1", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><s/>", "",
             Fault::encoding_mismatch, ""},
        Case{"Utf16BigEndianDeclaredLittle", utf16 ("<?xml version=\"1.0\" encoding=\"UTF-16LE\"?><s/>", true, true),
             "", Fault::encoding_mismatch, ""},
        Case{"EbcdicOnAsciiBytes", "<?xml version=\"1.0\" encoding=\"IBM037\"?><s/>", "", Fault::encoding_mismatch,
             ""},
        // Markup hidden from the raw bytes: "+ADw-" is a "<" in UTF-7, and
        // after an escape ISO-2022-JP reads the same bytes as kanji.
        Case{"Utf7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?><s>+ADw-t/+AD4-</s>", "", Fault::unsafe_encoding,
             "\"UTF-7\""},
        Case{"Utf7OtherSpelling", "<?xml version=\"1.0\" encoding=\"utf7\"?><s/>", "", Fault::unsafe_encoding,
             "\"utf7\""},
        Case{"Iso2022Jp", "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><s/>", "", Fault::unsafe_encoding,
             "ISO-2022-JP"},
        Case{"Utf16CutShort", utf16 ("<s/>", false, true) + ".", "", Fault::invalid_encoded_bytes, ""},
        Case{"ShiftJisCutShort", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><s/><!--\x93", "",
             Fault::invalid_encoded_bytes, ""},
        Case{"Utf16LoneSurrogate", utf16 ("<s n=\"#\"/>", false, true).replace (12, 2, "\x00\xD8", 2), "",
             Fault::invalid_encoded_bytes, ""}),
    case_name);

// --- UTF-8 ---

class Utf8Rule : public Rule {};

// Catches bytes that are not valid UTF-8 passed into names and values:
// overlong forms, encoded surrogates, code points beyond U+10FFFF, stray
// continuation bytes and truncated sequences.
TEST_P (Utf8Rule, InvalidUtf8IsRefused) {
  judge ();
}

INSTANTIATE_TEST_SUITE_P (
    Cases, Utf8Rule,
    ::testing::Values (
        Case{"AllPlanes", "<s n=\"\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"/>",
             "s(n=\"\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\")", Fault::none, ""},
        Case{"OverlongSlash", "<s n=\"\xC0\xAF\"/>", "", Fault::invalid_utf8, ""},
        Case{"OverlongThreeBytes", "<s n=\"\xE0\x80\xAF\"/>", "", Fault::invalid_utf8, ""},
        Case{"EncodedSurrogate", "<s n=\"\xED\xA0\x80\"/>", "", Fault::invalid_utf8, ""},
        Case{"BeyondUnicode", "<s n=\"\xF4\x90\x80\x80\"/>", "", Fault::invalid_utf8, ""},
        Case{"FiveByteForm", "<s n=\"\xF8\x88\x80\x80\x80\"/>", "", Fault::invalid_utf8, ""},
        Case{"StrayContinuation", "<s>\x80</s>", "", Fault::invalid_utf8, ""},
        Case{"TruncatedAtEnd", "<s/><!--\xE2\x82", "", Fault::invalid_utf8, ""},
        Case{"SurrogateInTagName", "<a\xED\xB0\x80/>", "", Fault::invalid_utf8, ""},
        Case{"Latin1WithoutDeclaration", "<s n=\"caf\xE9\"/>", "", Fault::invalid_utf8,
             "encoding=\"ISO-8859-1\""},
        Case{"Windows1252WithoutDeclaration", "<s n=\"\x93quoted\x94\"/>", "", Fault::invalid_utf8,
             "encoding=\"windows-1252\""}),
    case_name);

// Catches a refusal of bytes that are not UTF-8 that points elsewhere than
// at the first of them, which the tool turns into a line and column.
TEST (Utf8Place, RefusalPointsAtTheFirstBadByte) {
  std::string text = "<s>\n  <t n=\"ok \xC3\xA9\" m=\"bad \xE9\"/>\xFF</s>";
  xml::LoadReport report;
  EXPECT_EQ (xml::load_buffer (text.data (), text.size (), &report), nullptr);
  EXPECT_EQ (report.fault, Fault::invalid_utf8);
  ASSERT_TRUE (report.refusal_has_offset);
  EXPECT_EQ (report.refusal_offset, text.find ('\xE9'));
}

// Catches a bad byte passed over because of where it stands: the check of
// the whole text folds it in blocks of 64 and 16 bytes and reads its last
// 16 bytes as one block that overlaps the one before, so a bad byte is
// tried at every offset of texts of many lengths.
TEST (Utf8Place, BadByteIsFoundAtEveryOffset) {
  struct Bad {
    char byte;
    Fault fault;
  };
  const Bad bads[] = {{'\0', Fault::forbidden_character}, {'\xFF', Fault::invalid_utf8}, {'\x80', Fault::invalid_utf8}};
  const std::string open = "<s><!--", close = "--></s>";
  for (std::size_t n = 1; n <= 140; n++) {
    std::string plain = open + std::string (n, 'a') + close;
    xml::LoadReport accepted;
    xmlnode *root = xml::load_buffer (plain.data (), plain.size (), &accepted);
    EXPECT_NE (root, nullptr) << "length " << n << ": " << accepted.refusal;
    xmlnode_free_tree (root);
    for (std::size_t k = 0; k < n; k++) {
      for (const Bad &bad : bads) {
        std::string text = plain;
        text[open.size () + k] = bad.byte;
        xml::LoadReport report;
        ASSERT_EQ (xml::load_buffer (text.data (), text.size (), &report), nullptr) << "length " << n << " at " << k;
        EXPECT_EQ (report.fault, bad.fault) << "length " << n << " at " << k;
        EXPECT_EQ (report.refusal_offset, open.size () + k) << "length " << n << " at " << k;
      }
    }
  }
}

// --- Places in a document whose declarations changed its body ---

// Catches offsets reported in the text that entities and defaults made
// instead of the document's own: a fault after an expansion or a default
// must point where it stands in the file, one inside an entity's elements
// at the reference, and so must the elements' own places.
TEST (DeclaredBody, PlacesAreThoseOfTheDocument) {
  const std::string head =
      "<!DOCTYPE s [<!ENTITY e \"<t a='1'/><t a='1'/>\"><!ENTITY bad \"<t a='1' a='2'/>\">"
      "<!ATTLIST u d CDATA 'a long default value' n NMTOKEN #IMPLIED>]>";
  struct Place {
    std::string body;
    std::string at;  // what the refusal points at, the first of it in body
  };
  const Place faults[] = {
      {"<s>&e;<u/><v x='1' x='2'/></s>", "x='2'"},
      {"<s><u n=' a '/>&e;<v x='1' x='2'/></s>", "x='2'"},
      {"<s><u/>&bad;</s>", "&bad;"},
  };
  for (const Place &f : faults) {
    std::string text = head + f.body;
    xml::LoadReport report;
    EXPECT_EQ (xml::load_buffer (text.data (), text.size (), &report), nullptr) << f.body;
    EXPECT_EQ (report.fault, Fault::duplicate_attribute) << f.body;
    ASSERT_TRUE (report.refusal_has_offset) << f.body;
    EXPECT_EQ (report.refusal_offset, head.size () + f.body.find (f.at)) << f.body;
  }

  std::string text = head + "<s>&e;<u/><v/></s>";
  xml::LoadReport report;
  xmlnode *root = xml::load_buffer (text.data (), text.size (), &report);
  ASSERT_NE (root, nullptr) << report.refusal;
  EXPECT_EQ (dump (root), "s()[t(a=\"1\"),t(a=\"1\"),u(d=\"a long default value\"),v()]");
  std::vector<std::pair<std::string, std::size_t>> places;
  for (const auto &[node, offset] : report.elements)
    places.emplace_back (node->name, offset);
  std::sort (places.begin (), places.end (), [] (const auto &a, const auto &b) { return a.second < b.second; });
  std::size_t ref = text.find ("&e;");
  EXPECT_EQ (places, (std::vector<std::pair<std::string, std::size_t>>{{"s", text.find ("<s>")},
                                                                     {"t", ref},
                                                                     {"t", ref},
                                                                     {"u", text.find ("<u/>")},
                                                                     {"v", text.find ("<v/>")}}));
  xmlnode_free_tree (root);
}

// Catches a large text counted before its entities are expanded: the
// tree, sized by that count, would have no room for the elements that
// the references bring in.
TEST (DeclaredBody, LargeTextIsCountedWithItsExpansions) {
  // Below the size from which texts are counted, and above it, as read;
  // far above it once expanded.
  for (int n : {900, 1100}) {
    std::string text = "<!DOCTYPE s [<!ENTITY e \"";
    for (int i = 0; i < 100; i++)
      text += "<t a='1'/>";
    text += "\">]><s>";
    for (int i = 0; i < n; i++)
      text += "&e;<!-- padding past the size from which texts are counted -->";
    text += "</s>";
    xml::LoadReport report;
    xmlnode *root = xml::load_buffer (text.data (), text.size (), &report);
    ASSERT_NE (root, nullptr) << report.refusal;
    EXPECT_EQ (g_list_length (root->children), 100u * n);
    xmlnode_free_tree (root);
  }
}

// --- A document shaped like the shared MIME database ---

// Its declaration gives the root a #FIXED xmlns and globs and magic a
// weight or priority of "50", and its match types are an enumeration: the
// tree must hold what libxml2 reads from it with its defaults applied
// (XML_PARSE_DTDATTR), attribute for attribute, in the same order.
// Catches defaults dropped, given twice, put before the attributes given,
// or an enumerated value left unnormalised.
const char mime_database[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE mime-info [\n"
    "  <!ELEMENT mime-info (mime-type)+>\n"
    "  <!ATTLIST mime-info xmlns CDATA #FIXED \"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <!ELEMENT mime-type (comment+, (acronym,expanded-acronym)? , (icon? | generic-icon? | glob | magic | treemagic | root-XML | alias | sub-class-of)*)>\n"
    "  <!ATTLIST mime-type type CDATA #REQUIRED>\n"
    "  <!ELEMENT comment (#PCDATA)>\n"
    "  <!ATTLIST comment xml:lang CDATA #IMPLIED>\n"
    "  <!ELEMENT glob EMPTY>\n"
    "  <!ATTLIST glob pattern CDATA #REQUIRED>\n"
    "  <!ATTLIST glob weight CDATA \"50\">\n"
    "  <!ATTLIST glob case-sensitive CDATA #IMPLIED>\n"
    "  <!ELEMENT magic (match)+>\n"
    "  <!ATTLIST magic priority CDATA \"50\">\n"
    "  <!ELEMENT match (match)*>\n"
    "  <!ATTLIST match offset CDATA #REQUIRED>\n"
    "  <!ATTLIST match type (string|big16|big32|little16|little32|host16|host32|byte) #REQUIRED>\n"
    "  <!ATTLIST match value CDATA #REQUIRED>\n"
    "  <!ATTLIST match mask CDATA #IMPLIED>\n"
    "  <!ELEMENT sub-class-of EMPTY>\n"
    "  <!ATTLIST sub-class-of type CDATA #REQUIRED>\n"
    "]>\n"
    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <mime-type type=\"application/x-example\">\n"
    "    <comment>Example document</comment>\n"
    "    <comment xml:lang=\"de\">Beispieldokument</comment>\n"
    "    <sub-class-of type=\"text/plain\"/>\n"
    "    <magic>\n"
    "      <match type=\"string\" value=\"EXA\" offset=\"0\">\n"
    "        <match type=\" byte \" value=\"1\" offset=\"3\"/>\n"
    "      </match>\n"
    "    </magic>\n"
    "    <glob pattern=\"*.exa\"/>\n"
    "    <glob pattern=\"*.EXA\" weight=\"60\" case-sensitive=\"true\"/>\n"
    "  </mime-type>\n"
    "  <mime-type type=\"text/x-other\">\n"
    "    <comment>Other</comment>\n"
    "    <magic priority=\"80\"><match type=\"string\" value=\"OTH\" offset=\"0:8\"/></magic>\n"
    "  </mime-type>\n"
    "</mime-info>\n";

// What libxml2 reads from mime_database, in dump ()'s form.
const char mime_database_read[] =
    "mime-info(xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\")["
    "mime-type(type=\"application/x-example\")[comment(),comment(xml:lang=\"de\"),"
    "sub-class-of(type=\"text/plain\"),magic(priority=\"50\")[match(type=\"string\" value=\"EXA\" offset=\"0\")["
    "match(type=\"byte\" value=\"1\" offset=\"3\")]],glob(pattern=\"*.exa\" weight=\"50\"),"
    "glob(pattern=\"*.EXA\" weight=\"60\" case-sensitive=\"true\")],"
    "mime-type(type=\"text/x-other\")[comment(),magic(priority=\"80\")[match(type=\"string\" value=\"OTH\" "
    "offset=\"0:8\")]]]";

TEST (SharedMimeDatabase, ReadsWithItsDefaults) {
  std::string text = mime_database;
  xml::LoadReport report;
  xmlnode *root = xml::load_buffer (text.data (), text.size (), &report);
  ASSERT_NE (root, nullptr) << report.refusal;
  EXPECT_EQ (dump (root), mime_database_read);
  xmlnode_free_tree (root);

  // Without the xmlns that the root gives, the #FIXED value supplies it.
  std::string bare = text;
  const std::string given = "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">";
  bare.replace (bare.find (given), given.size (), "<mime-info>");
  root = xml::load_buffer (bare.data (), bare.size (), &report);
  ASSERT_NE (root, nullptr) << report.refusal;
  EXPECT_EQ (dump (root), mime_database_read);
  xmlnode_free_tree (root);
}

}  // namespace
