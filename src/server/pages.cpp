#include "server/pages.h"

namespace ov {

// Plain working pages: a folder box that scans with live progress, and a results list.
// The designed pages replace these.
const std::string& start_page() {
  static const std::string page = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Orvanta</title>
<style>body{background:#0b0b0d;color:#eee;font:15px system-ui,sans-serif;margin:48px}
input{width:480px;padding:8px;background:#16161a;color:#eee;border:1px solid #333;border-radius:6px}
button{padding:8px 16px;margin-left:8px;border-radius:6px;border:0;background:#ffb000;color:#111;font-weight:600}
#bar{height:8px;background:#222;border-radius:4px;margin-top:24px;width:600px}#fill{height:8px;width:0;background:#ffb000;border-radius:4px}
#err{color:#ff6b6b;margin-top:12px}#label{margin-top:8px;color:#aaa}</style></head>
<body><h1>Orvanta</h1><p>Type or paste the folder to scan. Nothing is moved or changed.</p>
<input id="folder" placeholder="/path/to/Music" aria-label="Folder to scan"><button id="go">Scan</button>
<button id="cancel" hidden>Cancel</button>
<div id="bar"><div id="fill"></div></div><div id="label"></div><div id="err" role="alert"></div>
<script>
const $=id=>document.getElementById(id);let best=0;
async function post(p,b){const r=await fetch(p,{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify(b||{})});return r.json();}
async function poll(){const p=await (await fetch('/progress')).json();
 if(p.pct!=null&&p.pct>best)best=p.pct;$('fill').style.width=best+'%';
 $('label').textContent=[p.label,p.eta_text,p.phase].filter(Boolean).join(' \u00b7 ');
 if(p.scan_result){$('cancel').hidden=true;if(p.scan_result.error){$('err').textContent=p.scan_result.error;$('go').disabled=false;}else location.href='/app';return;}
 setTimeout(poll,600);}
$('go').onclick=async()=>{$('err').textContent='';best=0;const r=await post('/scan',{folder:$('folder').value,bg:true});
 if(r.error){$('err').textContent=r.error;return;}$('go').disabled=true;$('cancel').hidden=false;poll();};
$('cancel').onclick=()=>post('/cancel');
$('folder').onkeydown=e=>{if(e.key==='Enter')$('go').click();};
</script></body></html>)HTML";
  return page;
}

const std::string& results_page() {
  static const std::string page = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Orvanta</title>
<style>body{background:#0b0b0d;color:#eee;font:14px system-ui,sans-serif;margin:0;display:flex}
nav{width:220px;padding:16px;background:#111}nav button{display:block;width:100%;text-align:left;background:none;color:#ccc;border:0;padding:6px;border-radius:4px}
nav button.on{background:#222;color:#ffb000}main{flex:1;padding:16px}table{border-collapse:collapse;width:100%}
td,th{padding:4px 8px;border-bottom:1px solid #222;text-align:left}a{color:#ffb000}</style></head>
<body><nav id="tabs"></nav><main><div id="sum"></div><p><a href="/start">New scan</a></p>
<table><thead><tr><th>#</th><th>Name</th><th>Quality</th><th>BPM</th><th>Key</th><th>Folder</th></tr></thead><tbody id="rows"></tbody></table></main>
<script>
let tab='dupes';const $=id=>document.getElementById(id);
async function post(p,b){return (await fetch(p,{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify(b)})).json();}
function esc(s){return String(s??'').replace(/[&<>"]/g,c=>({'&':'&amp;','<':'&lt;','>':'&gt;','"':'&quot;'}[c]));}
async function load(){const d=await (await fetch('/data')).json();$('sum').textContent=d.root+' \u00b7 '+d.total+' files';
 const r=await post('/rows',{tab});$('tabs').innerHTML=d.tabs.map(t=>`<button data-t="${esc(t.id)}" class="${t.id===tab?'on':''}">${esc(t.name)} (${r.nav?r.nav[t.id]??0:0})</button>`).join('');
 $('tabs').querySelectorAll('button').forEach(b=>b.onclick=()=>{tab=b.dataset.t;load();});
 $('rows').innerHTML=r.rows.map(x=>`<tr><td>${x.idx}</td><td>${esc(x.name)}</td><td>${esc(x.quality)}</td><td>${esc(x.bpm)}</td><td>${esc(x.key)}</td><td>${esc(x.dir)}</td></tr>`).join('');}
load();
</script></body></html>)HTML";
  return page;
}

}  // namespace ov
