export function ErrorPage({ status, message }: { status: number; message: string }) {
  return (
    <section class="error-page">
      <h1>{status}</h1>
      <p>{message}</p>
    </section>
  );
}
