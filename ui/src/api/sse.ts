// Reader of the status event stream: text arrives in arbitrary chunks; an event ends at a blank
// line. Only "data:" lines count (comments such as the keep-alive ":" and other fields are
// skipped); several data lines of one event are joined with "\n".
export class SseReader {
  // Text not yet part of a whole event, in chunks: a large event arrives in many chunks, and
  // joining them once, when its end arrives, keeps reading linear in its size.
  private chunks: string[] = [];
  private lastChar = "";
  private heldCR = false; // a chunk ended in "\r": its "\n" may come with the next one

  // Appends a chunk of the stream and returns the data of every event it completed, in order.
  // An event without data lines yields nothing.
  push(text: string): string[] {
    if (this.heldCR) text = "\r" + text;
    this.heldCR = text.endsWith("\r");
    if (this.heldCR) text = text.slice(0, -1);
    text = text.replace(/\r\n?/g, "\n");
    if (text === "") return [];
    if (!(this.lastChar + text).includes("\n\n")) {
      this.chunks.push(text);
      this.lastChar = text[text.length - 1];
      return [];
    }
    this.chunks.push(text);
    let buffer = this.chunks.join("");
    const out: string[] = [];
    for (let end = buffer.indexOf("\n\n"); end >= 0; end = buffer.indexOf("\n\n")) {
      const data = eventData(buffer.slice(0, end));
      buffer = buffer.slice(end + 2);
      if (data !== "") out.push(data);
    }
    this.chunks = buffer ? [buffer] : [];
    this.lastChar = buffer ? buffer[buffer.length - 1] : "";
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
