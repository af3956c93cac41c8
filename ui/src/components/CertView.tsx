// A server certificate as the connection dialog and the error page show it: every field of the
// record under its label, as text (links included: nothing from the server becomes markup).

/** The certificate record's fields; values come from the server and are checked before use. */
export type CertSummary = Record<string, unknown>;

const NONE = '无';

function text(v: unknown): string {
  if (typeof v === 'string') return v || NONE;
  if (typeof v === 'number') return String(v);
  return NONE;
}

function list(v: unknown): string[] {
  if (!Array.isArray(v)) return [NONE];
  const items = v.filter((x): x is string => typeof x === 'string');
  return items.length ? items : [NONE];
}

type Row = [label: string, lines: string[]];

export function certRows(cert: CertSummary): Row[] {
  const one = (label: string, v: unknown): Row => [label, [text(v)]];
  const version = typeof cert.version === 'number' ? `v${cert.version}` : NONE;
  const keySize = typeof cert.keySize === 'number' ? cert.keySize : 0;
  const rows: Row[] = [
    one('使用者', cert.subject),
    one('颁发者', cert.issuer),
    one('使用者 DN', cert.subjectDn),
    one('颁发者 DN', cert.issuerDn),
    ['版本', [version]],
    one('有效期自', cert.notBefore),
    one('有效期至', cert.notAfter),
    one('SHA-256 指纹', cert.sha256),
    one('SHA-1 指纹', cert.sha1),
    one('序列号', cert.serial),
    one('签名算法', cert.signatureAlgorithm),
    one('公钥算法', cert.keyAlgorithm),
  ];
  if (keySize > 0) rows.push(['密钥长度', [`${keySize} 位`]]);
  rows.push(
    ['DNS 名称', list(cert.sanDns)],
    ['IP 地址', list(cert.sanIp)],
    ['电子邮件', list(cert.sanEmail)],
    ['URI', list(cert.sanUri)],
    ['密钥用法', list(cert.keyUsage)],
    ['扩展密钥用法', list(cert.extendedKeyUsage)],
    ['是否为 CA', [cert.isCa === true ? '是' : '否']],
    one('路径长度约束', cert.pathLen),
    one('使用者密钥标识符', cert.subjectKeyIdentifier),
    one('颁发机构密钥标识符', cert.authorityKeyIdentifier),
    ['CRL 分发点', list(cert.crlDistributionPoints)],
    ['OCSP 地址', list(cert.ocspUrls)],
    ['证书策略', list(cert.policies)],
    one('颁发者组织', cert.issuerOrganization),
  );
  return rows;
}

export function CertView({ cert }: { cert: CertSummary }) {
  return (
    <dl class="cert-view" id="cert-view">
      {certRows(cert).map(([label, lines]) => (
        <div class="cert-row" key={label}>
          <dt>{label}</dt>
          <dd>
            {lines.map((line, i) => (
              <div class="cert-line" key={i}>
                {line}
              </div>
            ))}
          </dd>
        </div>
      ))}
    </dl>
  );
}

export default CertView;
