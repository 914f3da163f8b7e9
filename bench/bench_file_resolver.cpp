// The file resolver's per-candidate costs: the sampled fingerprint (two 4096-byte reads and an MD5),
// the volume look-up in the mount table, and the search by inode through a media folder.
#include "client/core/fileResolver.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

QString makeFile(const QString& path, qint64 size)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    const QByteArray block(1 << 16, 'x');
    for (qint64 done = 0; done < size; done += block.size())
        f.write(block.constData(), qMin<qint64>(block.size(), size - done));
    return path;
}

void BM_SampledFingerprint(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = makeFile(dir.filePath("media.mp3"), state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(fileResolver::GetFileMD5New(path));
}
BENCHMARK(BM_SampledFingerprint)->Arg(100000)->Arg(50 << 20);

void BM_FileVolume(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = makeFile(dir.filePath("media.mp3"), 10);
    for (auto _ : state)
        benchmark::DoNotOptimize(fileResolver::GetFileVolume(path));
}
BENCHMARK(BM_FileVolume);

// A media folder of 100 folders with 100 files each; the wanted file is the last one visited.
void BM_FindByInode(benchmark::State& state)
{
    QTemporaryDir dir;
    QString last;
    for (int a = 0; a < 100; ++a) {
        const QString folder = dir.filePath(QStringLiteral("artist%1").arg(a));
        QDir().mkpath(folder);
        for (int t = 0; t < 100; ++t)
            last = makeFile(folder + QStringLiteral("/track%1.mp3").arg(t), 0);
    }
    const quint64 inode = fileResolver::GetFileInode(last);
    for (auto _ : state)
        benchmark::DoNotOptimize(fileResolver::findByInode(dir.path(), inode));
    state.counters["entries"] = 10100;
}
BENCHMARK(BM_FindByInode)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
