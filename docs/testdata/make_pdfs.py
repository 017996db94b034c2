"""Writes the small PDFs the document tests read through the real PDFium, into the folder given.

Run with Debian's python (/usr/bin/python3), which has python3-reportlab.
"""
import os
import sys

from PIL import Image
from reportlab.lib.pagesizes import letter
from reportlab.lib.utils import ImageReader
from reportlab.pdfgen import canvas

W, H = letter  # 612 x 792 points


def text_page(c, title, lines, top=700):
    c.setFont("Helvetica-Bold", 20)
    c.drawString(72, top, title)
    c.setFont("Helvetica", 11)
    y = top - 30
    for line in lines:
        c.drawString(72, y, line)
        y -= 14


def picture():
    img = Image.new("RGB", (64, 64), (200, 30, 30))
    return ImageReader(img)


def text_pdf(path):
    c = canvas.Canvas(path, pagesize=letter)
    c.setTitle("text")
    text_page(c, "Quarterly Report", [
        "Contact alice@example.com for an exam-",
        "ple of the figures. Jean-",
        "Paul checked 2019-",
        "2020 numbers.",
    ])
    c.setFont("Helvetica", 11)
    c.drawString(72, 560, "\u2022 first point")
    c.drawString(72, 546, "\u2022 second point")
    c.drawString(290, 40, "Page 1 of 2")
    c.showPage()
    text_page(c, "Second Page", ["Call +44 20 7946 0958 about the invoice."])
    c.drawString(290, 40, "Page 2 of 2")
    c.showPage()
    c.save()


def password_pdf(path):
    c = canvas.Canvas(path, pagesize=letter, encrypt="secret")
    text_page(c, "Locked", ["nothing to see without the password"])
    c.showPage()
    c.save()


def scanned_pdf(path, pages):
    """`pages`: a string of "s" (only an image) and "t" (text and one image) per page."""
    c = canvas.Canvas(path, pagesize=letter)
    for kind in pages:
        c.drawImage(picture(), 72, 300, 300, 300)
        if kind == "t":
            text_page(c, "Text page", ["This page carries real text beside its picture."])
        c.showPage()
    c.save()


def many_pages_pdf(path, count):
    c = canvas.Canvas(path, pagesize=letter)
    for i in range(count):
        text_page(c, "Section %d" % (i + 1), [
            "The customer account %d was reviewed on the %d of the month by the team." % (i, i % 28 + 1),
            "Figures for the quarter are in the appendix; questions go to ops@example.com.",
        ] * 12)
        c.showPage()
    c.save()


def dense_pdf(path, lines, per_line):
    """One page holding `lines` x `per_line` glyphs: lines of tiny fixed-width letters, clear of the
    margin bands so none is taken for a running header or footer."""
    c = canvas.Canvas(path, pagesize=letter)
    c.setFont("Courier", 1)
    line = ("abcdefghij" * (per_line // 10 + 1))[:per_line]
    for i in range(lines):
        c.drawString(72, 690 - 1.4 * i, line)
    c.showPage()
    c.save()


def raw_pdf(path, page_count):
    """A PDF written by hand: `page_count` empty pages sharing nothing but the page tree."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>"]
    kids = " ".join("%d 0 R" % (3 + i) for i in range(page_count))
    objects.append("<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, page_count))
    for _ in range(page_count):
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>")
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for n, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (n, body.encode())
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    text_pdf(os.path.join(out, "text.pdf"))
    password_pdf(os.path.join(out, "password.pdf"))
    scanned_pdf(os.path.join(out, "scanned.pdf"), "ss")
    scanned_pdf(os.path.join(out, "mixed.pdf"), "tst")
    many_pages_pdf(os.path.join(out, "150-pages.pdf"), 150)
    dense_pdf(os.path.join(out, "200000-glyphs.pdf"), 400, 500)
    raw_pdf(os.path.join(out, "empty-10000.pdf"), 10000)
    raw_pdf(os.path.join(out, "zero-pages.pdf"), 0)


if __name__ == "__main__":
    main()
