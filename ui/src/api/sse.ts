// Reader of the status event stream: text arrives in arbitrary pieces; an event ends at a blank
// line. Only "data:" lines count (comments such as the keep-alive ":" and other fields are
// skipped); several data lines of one event are joined with "\n".
export class SseReader {
  private buffer = "";
  private scanned = 0; // the buffer holds no event end before this index
  private heldCR = false; // a piece ended in "\r": its "\n" may come with the next one

  // Appends a piece of the stream and returns the data of every event it completed, in order.
  // An event without data lines yields nothing.
  push(text: string): string[] {
    if (this.heldCR) text = "\r" + text;
    this.heldCR = text.endsWith("\r");
    if (this.heldCR) text = text.slice(0, -1);
    this.buffer += text.replace(/\r\n?/g, "\n");
    const out: string[] = [];
    for (;;) {
      // A large event arrives in many pieces: look for its end only in the new text.
      const end = this.buffer.indexOf("\n\n", Math.max(0, this.scanned - 1));
      if (end < 0) {
        this.scanned = this.buffer.length;
        break;
      }
      const data = eventData(this.buffer.slice(0, end));
      this.buffer = this.buffer.slice(end + 2);
      this.scanned = 0;
      if (data !== "") out.push(data);
    }
    return out;
  }
}

export function eventData(block: string): string {
  const lines: string[] = [];
  for (const line of block.split("\n")) {
    if (line.startsWith("data:")) lines.push(line.slice(5).replace(/^\s+/, ""));
  }
  return lines.join("\n");
}
