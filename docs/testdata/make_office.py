"""Writes the Office files the document tests read, into the folder given: Word and Excel files
made with python-docx and openpyxl (the way real tools write them), and a PowerPoint deck put
together by hand from its XML parts.

Run with Debian's python (/usr/bin/python3), which has python3-docx and python3-openpyxl.
"""
import datetime
import io
import os
import sys
import zipfile

import docx
import openpyxl
from docx.enum.section import WD_SECTION
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
from PIL import Image

W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def png():
    out = io.BytesIO()
    Image.new("RGB", (8, 8), (30, 120, 200)).save(out, format="PNG")
    out.seek(0)
    return out


# --- Word -------------------------------------------------------------------------------------

def hyperlink(paragraph, text, url):
    part = paragraph.part
    r_id = part.relate_to(url, RT.HYPERLINK, is_external=True)
    link = OxmlElement("w:hyperlink")
    link.set(qn("r:id"), r_id)
    run = OxmlElement("w:r")
    t = OxmlElement("w:t")
    t.text = text
    run.append(t)
    link.append(run)
    paragraph._p.append(link)


def note_reference(paragraph, kind, note_id):
    run = paragraph.add_run()
    ref = OxmlElement("w:" + kind + "Reference")
    ref.set(qn("w:id"), str(note_id))
    run._r.append(ref)


def tracked_change(paragraph):
    """Deleted, then inserted text, as Word records tracked changes."""
    for change, text_tag, text, change_id in (("w:del", "w:delText", "removed words ", "90"),
                                              ("w:ins", "w:t", "added words", "91")):
        element = OxmlElement(change)
        element.set(qn("w:id"), change_id)
        element.set(qn("w:author"), "Bob")
        run = OxmlElement("w:r")
        t = OxmlElement(text_tag)
        t.text = text
        run.append(t)
        element.append(run)
        paragraph._p.append(element)


NOTES = {
    "footnotes": """<w:footnotes xmlns:w="{w}" xmlns:r="{r}">
<w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>
<w:footnote w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/></w:r></w:p></w:footnote>
<w:footnote w:id="1"><w:p><w:r><w:footnoteRef/></w:r><w:r><w:t xml:space="preserve"> Source: the 2023 audit by bob@example.org.</w:t></w:r></w:p></w:footnote>
</w:footnotes>""",
    "endnotes": """<w:endnotes xmlns:w="{w}" xmlns:r="{r}">
<w:endnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:endnote>
<w:endnote w:id="3"><w:p><w:r><w:t>Figures are unaudited.</w:t></w:r></w:p></w:endnote>
</w:endnotes>""",
    "comments": """<w:comments xmlns:w="{w}" xmlns:r="{r}">
<w:comment w:id="0" w:author="Carol" w:date="2024-01-02T10:00:00Z" w:initials="C">
<w:p><w:r><w:t>Check this</w:t></w:r></w:p><w:p><w:r><w:t>with Dave.</w:t></w:r></w:p></w:comment>
</w:comments>""",
}
NOTE_TYPES = {"footnotes": RT.FOOTNOTES, "endnotes": RT.ENDNOTES, "comments": RT.COMMENTS}
NOTE_CONTENT = "application/vnd.openxmlformats-officedocument.wordprocessingml.{}+xml"


def add_note_parts(path):
    """python-docx writes no notes or comments: add their parts, relationships and types."""
    with zipfile.ZipFile(path) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    rels = parts["word/_rels/document.xml.rels"].decode()
    types = parts["[Content_Types].xml"].decode()
    for i, (name, xml) in enumerate(NOTES.items()):
        parts["word/%s.xml" % name] = xml.format(w=W_NS, r=R_NS).encode()
        rels = rels.replace("</Relationships>",
                            '<Relationship Id="rIdN%d" Type="%s" Target="%s.xml"/></Relationships>'
                            % (i, NOTE_TYPES[name], name))
        types = types.replace("</Types>", '<Override PartName="/word/%s.xml" ContentType="%s"/></Types>'
                              % (name, NOTE_CONTENT.format(name)))
    parts["word/_rels/document.xml.rels"] = rels.encode()
    parts["[Content_Types].xml"] = types.encode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in parts.items():
            z.writestr(name, data)


def report_docx(path):
    d = docx.Document()
    d.add_paragraph("Quarterly Report", style="Title")
    d.add_heading("Summary", level=1)
    p = d.add_paragraph("Contact ")
    p.add_run("alice@example.com").bold = True
    p.add_run(" for details")
    note_reference(p, "footnote", 1)
    p.add_run(".")
    d.add_heading("Details", level=2)
    d.add_paragraph("first point", style="List Bullet")
    d.add_paragraph("nested point", style="List Bullet 2")
    d.add_paragraph("step one", style="List Number")
    d.add_paragraph("step two", style="List Number")
    p = d.add_paragraph("See ")
    hyperlink(p, "our site", "https://example.com/about")
    p.add_run(" or ")
    hyperlink(p, "https://example.com", "https://example.com")
    note_reference(p, "endnote", 3)
    p = d.add_paragraph("Edited: ")
    tracked_change(p)
    d.add_picture(png())

    table = d.add_table(rows=3, cols=3)
    for r, row in enumerate([["Name", "City", "Phone"], ["Ann", "Paris", "+33 1 42 68 53 00"], ["Total", "", ""]]):
        for c, text in enumerate(row):
            table.cell(r, c).text = text
    table.cell(2, 0).merge(table.cell(2, 1))  # a horizontal merge: gridSpan 2
    table.cell(1, 2).add_paragraph("mobile | home")
    d.add_paragraph("   ")  # only spaces: nothing

    d.sections[0].header.paragraphs[0].text = "ACME Confidential"
    d.sections[0].footer.paragraphs[0].text = "Prepared by Finance"
    second = d.add_section(WD_SECTION.NEW_PAGE)
    second.header.is_linked_to_previous = False
    second.header.paragraphs[0].text = "ACME Confidential"  # the same text again: written once
    d.add_paragraph("Appendix text.")
    d.save(path)
    add_note_parts(path)


# --- Excel ------------------------------------------------------------------------------------

def single_xlsx(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Only"
    ws.append(["a", "b"])
    ws.append([1, 2])
    ws.append(["Smith, Ann", 'say "hi"'])
    wb.save(path)


def book_xlsx(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    # The used area starts at B3; column C stays empty inside it.
    rows = [
        ["Name", None, "Count", "Ratio", "Paid", "Day", "Noon", "When", "Took", "Error"],
        ["Ann | Jr.", None, 3, 0.1, True, datetime.date(2024, 3, 1), datetime.time(12, 0),
         datetime.datetime(2024, 3, 1, 9, 30), datetime.timedelta(days=1.5), "#N/A"],
        ["line1\nline2", None, 10 ** 15, 12345.678, False, None, None, None, None, "#DIV/0!"],
    ]
    for r, row in enumerate(rows):
        for c, value in enumerate(row):
            if value is not None:
                cell = ws.cell(row=3 + r, column=2 + c, value=value)
                if isinstance(value, datetime.timedelta):
                    cell.number_format = "[h]:mm:ss"
    # Three empty rows, then a formula whose result was never computed.
    ws.cell(row=9, column=2, value="Sum")
    ws.cell(row=9, column=4, value="=SUM(D4:D5)")

    hidden = wb.create_sheet("Secret")
    hidden.sheet_state = "hidden"
    hidden["A1"] = "pin"
    hidden["B1"] = 4321

    wb.create_sheet("Empty")

    chart_data = wb.create_sheet("Chart data")
    chart_data.append([1])
    chart_data.append([2])
    chartsheet = wb.create_chartsheet("Chart")
    chart = openpyxl.chart.BarChart()
    chart.add_data(openpyxl.chart.Reference(chart_data, min_col=1, min_row=1, max_row=2))
    chartsheet.add_chart(chart)
    wb.save(path)


# --- PowerPoint (put together by hand) --------------------------------------------------------

P = "http://schemas.openxmlformats.org/presentationml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
REL = "http://schemas.openxmlformats.org/package/2006/relationships"
OFFICE_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
NS = 'xmlns:p="%s" xmlns:a="%s" xmlns:r="%s"' % (P, A, OFFICE_REL)


def sp(text_body, ph=None, name="Shape"):
    placeholder = "<p:nvPr/>" if ph is None else "<p:nvPr>%s</p:nvPr>" % ph
    return ('<p:sp><p:nvSpPr><p:cNvPr id="2" name="%s"/><p:cNvSpPr/>%s</p:nvSpPr><p:spPr/>'
            '<p:txBody><a:bodyPr/><a:lstStyle/>%s</p:txBody></p:sp>') % (name, placeholder, text_body)


def para(*runs, ppr=""):
    return "<a:p>%s%s</a:p>" % (ppr, "".join(runs))


def run(text, link=None):
    rpr = '<a:rPr lang="en-US"><a:hlinkClick r:id="%s"/></a:rPr>' % link if link else '<a:rPr lang="en-US"/>'
    return "<a:r>%s<a:t>%s</a:t></a:r>" % (rpr, text)


def slide(shapes, show=True):
    attr = "" if show else ' show="0"'
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<p:sld %s%s><p:cSld><p:spTree>'
            '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>'
            '%s</p:spTree></p:cSld></p:sld>') % (NS, attr, "".join(shapes))


def rels(entries):
    body = "".join('<Relationship Id="%s" Type="%s/%s" Target="%s"%s/>'
                   % (i, OFFICE_REL, t, target, ' TargetMode="External"' if ext else "")
                   for i, t, target, ext in entries)
    return '<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="%s">%s</Relationships>' % (REL, body)


FOOTERS = [sp(para(run("ACME Corp")), '<p:ph type="ftr" sz="quarter" idx="11"/>'),
           sp(para(run("1/2/2024")), '<p:ph type="dt" sz="half" idx="10"/>'),
           sp(para(run("7")), '<p:ph type="sldNum" sz="quarter" idx="12"/>')]


def deck_pptx(path):
    title = '<p:ph type="title"/>'
    body = '<p:ph idx="1"/>'  # no type: "obj", entries are bulleted
    table = ('<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="5" name="Table"/><p:cNvGraphicFramePr/><p:nvPr/>'
             '</p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/'
             'drawingml/2006/table"><a:tbl><a:tblGrid><a:gridCol w="1"/><a:gridCol w="1"/></a:tblGrid>'
             '<a:tr h="1"><a:tc gridSpan="2"><a:txBody><a:bodyPr/>%s</a:txBody></a:tc><a:tc hMerge="1"><a:txBody>'
             '<a:bodyPr/>%s</a:txBody></a:tc></a:tr>'
             '<a:tr h="1"><a:tc><a:txBody><a:bodyPr/>%s</a:txBody></a:tc><a:tc><a:txBody><a:bodyPr/>%s%s</a:txBody>'
             '</a:tc></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>') % (
        para(run("Region")), para(run("ignored")), para(run("North")), para(run("12")), para(run("units")))
    picture = ('<p:pic><p:nvPicPr><p:cNvPr id="6" name="Picture"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>'
               '<p:blipFill><a:blip r:embed="rId9"/></p:blipFill><p:spPr/></p:pic>')
    chart = ('<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="7" name="Chart"/><p:cNvGraphicFramePr/><p:nvPr/>'
             '</p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/'
             'drawingml/2006/chart"><c:chart xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" '
             'r:id="rId8"/></a:graphicData></a:graphic></p:graphicFrame>')
    diagram = ('<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="8" name="Diagram"/><p:cNvGraphicFramePr/><p:nvPr/>'
               '</p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/'
               'drawingml/2006/diagram"><dgm:relIds xmlns:dgm="http://schemas.openxmlformats.org/drawingml/2006/'
               'diagram" r:dm="rId7" r:lo="rId6" r:qs="rId5" r:cs="rId4"/></a:graphicData></a:graphic>'
               '</p:graphicFrame>')
    group = ('<p:grpSp><p:nvGrpSpPr><p:cNvPr id="9" name="Group"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
             '<p:grpSpPr/>%s</p:grpSp>') % sp(para(run("Grouped note")), name="TextBox")

    slides = [
        slide([sp(para(run("Quarterly ")) + para(run("Review")), title),
               sp(para(run("Revenue grew")) +
                  para(run("Europe"), ppr='<a:pPr lvl="1"/>') +
                  para(run("Plain line"), ppr="<a:pPr><a:buNone/></a:pPr>") +
                  para(run("Ask "), run("Jane", link="rId2"), run(" Doe", link="rId2"), run(" or "),
                       run("https://example.com", link="rId3")), body),
               sp(para(run("A text box")) +
                  para(run("step one"), ppr='<a:pPr><a:buFont typeface="+mj-lt"/><a:buAutoNum type="arabicPeriod"/></a:pPr>') +
                  para(run("first line"), "<a:br/>", run("second line")), name="TextBox"),
               table, picture, chart, diagram, group] + FOOTERS),
        slide([sp(para(run("Internal only")), title), sp(para(run("Hidden plans")), body)] + FOOTERS, show=False),
        slide([sp("<a:p/>", title), sp(para(run("Second title")), title)]),
    ]
    notes = ('<?xml version="1.0" encoding="UTF-8"?>\n<p:notes %s><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" '
             'name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>%s%s%s</p:spTree></p:cSld></p:notes>') % (
        NS, sp("", '<p:ph type="sldImg"/>'), sp(para(run("Mention the Q3 dip.")), '<p:ph type="body" idx="1"/>'),
        sp(para(run("3")), '<p:ph type="sldNum" idx="5"/>'))
    comments = ('<?xml version="1.0" encoding="UTF-8"?>\n<p:cmLst %s><p:cm authorId="0" idx="1"><p:pos x="1" y="1"/>'
                '<p:text>Is   this right?</p:text></p:cm></p:cmLst>') % NS
    modern = ('<?xml version="1.0" encoding="UTF-8"?>\n<p188:cmLst xmlns:a="%s" '
              'xmlns:p188="http://schemas.microsoft.com/office/powerpoint/2018/8/main"><p188:cm id="{1}" authorId="{2}">'
              '<p188:txBody><a:bodyPr/><a:p><a:r><a:t>Looks good</a:t></a:r></a:p></p188:txBody><p188:replyLst>'
              '<p188:reply id="{3}" authorId="{2}"><p188:txBody><a:bodyPr/><a:p><a:r><a:t>Thanks</a:t></a:r></a:p>'
              '</p188:txBody></p188:reply></p188:replyLst></p188:cm></p188:cmLst>') % A
    diagram_data = ('<?xml version="1.0" encoding="UTF-8"?>\n<dgm:dataModel xmlns:dgm="http://schemas.openxmlformats.org/'
                    'drawingml/2006/diagram" xmlns:a="%s"><dgm:ptLst><dgm:pt modelId="{0}" type="doc"><dgm:t>'
                    '<a:bodyPr/><a:p><a:r><a:t>Plan</a:t></a:r></a:p></dgm:t></dgm:pt><dgm:pt modelId="{1}"><dgm:t>'
                    '<a:bodyPr/><a:p><a:r><a:t>Build</a:t></a:r></a:p></dgm:t></dgm:pt><dgm:pt modelId="{2}" '
                    'type="parTrans"/></dgm:ptLst></dgm:dataModel>') % A
    presentation = ('<?xml version="1.0" encoding="UTF-8"?>\n<p:presentation %s><p:sldIdLst><p:sldId id="256" '
                    'r:id="rId1"/><p:sldId id="257" r:id="rId2"/><p:sldId id="258" r:id="rId3"/><p:sldId id="259" '
                    'r:id="rId99"/></p:sldIdLst></p:presentation>') % NS
    parts = {
        "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
                               'content-types"><Default Extension="xml" ContentType="application/xml"/></Types>',
        "_rels/.rels": rels([("rId1", "officeDocument", "ppt/presentation.xml", False)]),
        "ppt/presentation.xml": presentation,
        "ppt/_rels/presentation.xml.rels": rels([("rId1", "slide", "slides/slide1.xml", False),
                                                 ("rId2", "slide", "slides/slide2.xml", False),
                                                 ("rId3", "slide", "/ppt/slides/slide3.xml", False)]),
        "ppt/slides/slide1.xml": slides[0],
        "ppt/slides/_rels/slide1.xml.rels": rels([
            ("rId2", "hyperlink", "mailto:jane@example.com", True),
            ("rId3", "hyperlink", "https://example.com", True),
            ("rId7", "diagramData", "../diagrams/data1.xml", False),
            ("rId8", "chart", "../charts/chart1.xml", False),
            ("rId10", "notesSlide", "../notesSlides/notesSlide1.xml", False),
            ("rId11", "comments", "../comments/comment2.xml", False),
            ("rId12", "comments", "../comments/comment1.xml", False)]),
        "ppt/slides/slide2.xml": slides[1],
        "ppt/slides/slide3.xml": slides[2],
        "ppt/notesSlides/notesSlide1.xml": notes,
        "ppt/comments/comment1.xml": comments,
        "ppt/comments/comment2.xml": modern,
        "ppt/diagrams/data1.xml": diagram_data,
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in parts.items():
            z.writestr(name, data)


def main(folder):
    report_docx(os.path.join(folder, "report.docx"))
    single_xlsx(os.path.join(folder, "single.xlsx"))
    book_xlsx(os.path.join(folder, "book.xlsx"))
    deck_pptx(os.path.join(folder, "deck.pptx"))


if __name__ == "__main__":
    main(sys.argv[1])
