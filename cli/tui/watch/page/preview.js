/* tovrin: what this page says, for the window (ADR 0097) */(function(){"use strict";
var k="%KEY%",o=["http://127.0.0.1:%PORT%","http://localhost:%PORT%"],t0=Date.now(),picking=false,box=null,last=null;
function send(m){m.key=k;for(var i=0;i<o.length;i++){if(o[i].indexOf("//"+location.hostname+":")<0)continue;try{parent.postMessage(m,o[i]);}catch(e){}}}
function cut(t,n){t=String(t);if(t.length<=n)return t;var i=0;for(var c=0;c<n&&i<t.length;c++){var h=t.charCodeAt(i);i+=h>=0xD800&&h<0xDC00&&i+1<t.length&&(t.charCodeAt(i+1)&0xFC00)===0xDC00?2:1;}return t.slice(0,i);}
function line(kind,text){try{send({tovrin:"console",kind:kind,text:cut(text,2000),at:Date.now()});}catch(e){}}
function words(a){var p=[];for(var i=0;i<a.length;i++){var x=a[i];if(typeof x==="string"){p.push(x);continue;}try{var j=JSON.stringify(x);p.push(j===undefined?String(x):j);}catch(e){p.push(String(x));}}return p.join(" ");}
[["log","log"],["info","log"],["warn","warn"],["error","error"]].forEach(function(f){var c=window.console;if(!c||typeof c[f[0]]!=="function")return;var own=c[f[0]];c[f[0]]=function(){try{line(f[1],words(arguments));}catch(e){}return own.apply(c,arguments);};});
addEventListener("error",function(e){var t=e.message||"an error";if(e.filename){t+=" ("+e.filename.split("/").pop()+":"+e.lineno+")";}line("error",t);});
addEventListener("unhandledrejection",function(e){var r=e.reason;line("error","a promise failed: "+(r&&r.message?r.message:r));});
addEventListener("load",function(){var p=window.performance,ms=p&&typeof p.now==="function"?p.now():Date.now()-t0;line("load",String(Math.round(ms)));});
var near=["button","a","label","summary","select","textarea","input"];
function norm(t){if(!t||!t.closest||near.indexOf(t.tagName.toLowerCase())>=0)return t;var n=t.closest(near.join(","));return n||t;}
function attrs(e){var out=[];for(var i=0;i<e.attributes.length&&out.length<24;i++){var a=e.attributes[i];out.push([a.name,cut(a.value,200)]);}return out;}
function outline(e){if(!box||!box.isConnected){box=document.createElement("div");box.style.cssText="position:fixed;z-index:2147483647;pointer-events:none;box-sizing:border-box;border:2px solid #1F5F99;background:rgba(31,95,153,.14);border-radius:3px;display:none";document.documentElement.appendChild(box);}var r=e.getBoundingClientRect();box.style.left=r.left+"px";box.style.top=r.top+"px";box.style.width=r.width+"px";box.style.height=r.height+"px";box.style.display="block";}
function pick(e){var tag=e.tagName.toLowerCase(),a=JSON.stringify(attrs(e)),all=document.getElementsByTagName(e.tagName),index=0,same=0;for(var i=0;i<all.length&&all[i]!==e;i++){if(all[i]===box)continue;index++;if(JSON.stringify(attrs(all[i]))===a)same++;}
send({tovrin:"pick",tag:tag,id:e.id||"",classes:Array.prototype.slice.call(e.classList,0,12),text:cut((e.textContent||"").replace(/\s+/g," ").trim(),160),start:cut(e.outerHTML,400),attrs:attrs(e),index:index,same:same,page:location.pathname});}
function stopPicking(){picking=false;if(box)box.style.display="none";}
addEventListener("mouseover",function(e){if(!picking)return;last=norm(e.target);if(last)outline(last);},true);
addEventListener("scroll",function(){if(picking&&last)outline(last);},true);
["pointerdown","pointerup","mousedown","mouseup","click","dblclick","contextmenu","touchstart","touchend"].forEach(function(n){addEventListener(n,function(e){if(!picking)return;e.preventDefault();e.stopImmediatePropagation();if(n==="click"&&e.target!==box){var t=norm(e.target);if(t)pick(t);}},{capture:true,passive:false});});
addEventListener("keydown",function(e){if(picking&&e.key==="Escape"){stopPicking();send({tovrin:"pick",cancel:1});}},true);
addEventListener("message",function(e){if(e.source!==parent||o.indexOf(e.origin)<0)return;var d=e.data;if(!d||d.tovrin!=="pick"||d.key!==k)return;if(d.on){picking=true;}else{stopPicking();}});
})();
