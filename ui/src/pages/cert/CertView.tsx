// A server certificate's main fields, as text.

export interface CertSummary {
  subject?: unknown;
  issuer?: unknown;
  notBefore?: unknown;
  notAfter?: unknown;
  sha256?: unknown;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function CertView({ cert }: { cert: CertSummary }) {
  const rows: [string, string][] = [
    ['颁发给', text(cert.subject)],
    ['颁发者', text(cert.issuer)],
    ['有效期', `${text(cert.notBefore)} – ${text(cert.notAfter)}`],
    ['SHA-256', text(cert.sha256)],
  ];
  return (
    <dl class="cert-view" id="cert-view">
      {rows.map(([label, value]) => (
        <div class="cert-row" key={label}>
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

export default CertView;
